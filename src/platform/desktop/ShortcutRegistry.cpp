/*
 * Maps shortcut names to key combinations through one entry per name in a UserDefaults store, with
 * no cache in between. The type of the stored value carries the state: no entry gives the name's
 * default, a dictionary with two integers is the user's choice, and any other value means no
 * combination. Writing and reading apply the same modifier mask, so flags outside it neither reach
 * the store nor come back from it.
 */
#include "platform/desktop/ShortcutRegistry.h"

namespace qv {

namespace {
constexpr const char* kKeyCode = "keyCode";
constexpr const char* kModifiers = "modifiers";
} // namespace

ShortcutRegistry::ShortcutRegistry(std::shared_ptr<UserDefaults> store) : store_(std::move(store)) {}

ShortcutRegistry& ShortcutRegistry::shared() {
    // The standard store lives for the process; the registry only borrows it.
    static ShortcutRegistry registry(std::shared_ptr<UserDefaults>(&UserDefaults::standard(), [](auto*) {}));
    return registry;
}

std::string ShortcutRegistry::storageKey(const ShortcutName& name) {
    return "KeyboardShortcuts_" + name.rawValue;
}

std::optional<KeyCombination> ShortcutRegistry::combination(const ShortcutName& name) const {
    auto stored = store_->object(storageKey(name));
    if (!stored) {
        return name.defaultCombination;
    }
    const auto* dictionary = stored->getIf<DefaultsValue::Dictionary>();
    if (!dictionary) {
        return std::nullopt; // cleared (or unreadable): no combination
    }
    auto keyCode = dictionary->find(kKeyCode);
    auto modifiers = dictionary->find(kModifiers);
    if (keyCode == dictionary->end() || modifiers == dictionary->end()) {
        return std::nullopt;
    }
    // Both numbers must be held as 64-bit integers; an entry of another type gives no combination,
    // not the default.
    const auto* code = keyCode->second.getIf<std::int64_t>();
    const auto* flags = modifiers->second.getIf<std::int64_t>();
    if (!code || !flags) {
        return std::nullopt;
    }
    return KeyCombination{static_cast<int>(*code),
                          static_cast<std::uint64_t>(*flags) & kCombinationModifiers};
}

void ShortcutRegistry::setCombination(const ShortcutName& name, std::optional<KeyCombination> combination) {
    if (!combination) {
        // Storing false, unlike removing the entry, keeps combination() from falling back to the
        // default.
        store_->set(storageKey(name), false);
        return;
    }
    store_->set(storageKey(name),
                DefaultsValue::Dictionary{
                    {kKeyCode, combination->keyCode},
                    {kModifiers, static_cast<std::int64_t>(combination->modifiers & kCombinationModifiers)}});
}

void ShortcutRegistry::reset(const ShortcutName& name) {
    store_->remove(storageKey(name));
}

} // namespace qv
