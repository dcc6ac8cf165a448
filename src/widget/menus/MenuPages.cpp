/*
 * Builds the sub-pages a main menu can move to, each with a Back row above a column of rows. One
 * page widget holds the layout and calls a fill function that reads the preferences and the model
 * afresh, so a rebuild is what brings the checkmarks up to date. Choosing a row in the two lists
 * stores the choice and then goes back, while the during-recording switches change a preference
 * without going back. The pages copy the environment but hold the navigation state by reference,
 * so that state must outlive them.
 */
#include "widget/menus/MenuPages.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/foundation/Preferences.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/menus/PanelMenuManager.h"
#include "widget/viewmodel/WidgetViewModel.h"

namespace qv {

namespace {

// Used when no workspace is stored. Only its id is compared with the list: the row whose id is
// "default" is marked, or none when the list has no such row.
const Workspace kDefaultWorkspace{"default", "Default Workspace", "default", "default"};

constexpr char kAnnotationEnabledKey[] = "annotationEnabled";
constexpr char kSystemSoundKey[] = "systemSound";
// Reads the opposite way from its switch: the "Move Camera" row is on when this is false.
constexpr char kRecordCameraSeparatelyKey[] = "recordCameraSeparately";

// A sub-page: the Back row, then `fill`'s rows in a scrolling column at most 394 points high (or, unscrolled,
// the rows alone), and the rest of the height free. `fill` runs again whenever `rebuild` is called.
class SubPage final : public QWidget {
public:
    SubPage(const MainMenuEnvironment& env, MenuNavigationState& navigation, bool scrolls,
            std::function<void(QVBoxLayout& rows, QWidget* parent)> fill)
        : fill_(std::move(fill)) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(15, 10, 15, 10);
        column->setSpacing(0);
        column->addWidget(
            new MenuNavigationHeader([&navigation] { navigation.goBack(); }, env.manager, this));
        // Made without a parent because its owner depends on the branch: the scroll area takes it
        // over in setWidget, otherwise this page does.
        rowsHolder_ = new QWidget;
        rowsHolder_->setObjectName("rows");
        if (scrolls) {
            auto* scroll = new QScrollArea(this);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setWidgetResizable(true);
            scroll->setMaximumHeight(MainMenu::kHeight);
            scroll->setWidget(rowsHolder_);
            // The rows show on the menu's own surface (the scroll area fills its pieces unless told not to).
            scroll->setAutoFillBackground(false);
            scroll->viewport()->setAutoFillBackground(false);
            // setWidget turns background filling on for the holder, so this has to come after that
            // call.
            rowsHolder_->setAutoFillBackground(false);
            QPalette colours = scroll->palette();
            colours.setColor(QPalette::Window, QColor(38, 38, 40));
            colours.setColor(QPalette::Base, QColor(38, 38, 40));
            colours.setColor(QPalette::Button, QColor(60, 60, 64));
            colours.setColor(QPalette::Mid, QColor(90, 90, 96));
            colours.setColor(QPalette::Dark, QColor(30, 30, 32));
            colours.setColor(QPalette::Light, QColor(120, 120, 126));
            scroll->verticalScrollBar()->setPalette(colours);
            column->addWidget(scroll, 1);
        } else {
            rowsHolder_->setParent(this);
            column->addWidget(rowsHolder_);
            column->addStretch(1);
        }
        // Comes last because it fills the holder made above. Later calls keep the holder and the
        // Back row and replace only the rows.
        rebuild();
    }

    void rebuild() {
        // Deleting a layout leaves its widgets alive, so the rows are removed separately below. It
        // must go first, since a widget that already has a layout does not accept another.
        delete rowsHolder_->layout();
        // Only direct children are taken, as a row's own labels go with the row. A second rebuild
        // before the deletions run meets the old rows again; hide and deleteLater can be repeated.
        for (QWidget* child : rowsHolder_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            child->hide();
            child->deleteLater(); // a row may be the one whose choice asked for this
        }
        auto* rows = new QVBoxLayout(rowsHolder_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(8);
        fill_(*rows, rowsHolder_);
        rows->addStretch(1);
        // Widgets added to a shown parent stay hidden until shown.
        for (int i = 0; i < rows->count(); ++i) {
            // The trailing stretch is a layout item without a widget, so widget() is null for it.
            if (QWidget* row = rows->itemAt(i)->widget()) {
                row->show();
            }
        }
    }

    // Filled in by the page functions after construction. The callbacks hold a raw pointer to this
    // page, so their tokens are kept with it.
    std::vector<ObserverToken> observers;

private:
    std::function<void(QVBoxLayout&, QWidget*)> fill_;
    QWidget* rowsHolder_ = nullptr;
};

// The "Move Camera" question: a sheet on the widget window while it shows, else application-modal; only
// "Turn On" turns camera moving on.
void askToMoveCamera(const MainMenuEnvironment& env) {
    QWidget* widget = findWindow(WindowID::main);
    QWidget* sheetParent = widget && widget->isVisible() ? widget : nullptr;
    if (!sheetParent && widget) {
        widget->activateWindow();
    }
    // Copied out so that the callback does not depend on the `env` reference still being valid
    // when the answer arrives.
    UserDefaults* defaults = env.defaults;
    env.alerts->present(Alert{MoveCameraAlert::message,
                              MoveCameraAlert::informative,
                              Alert::Style::warning,
                              {"Turn On", "Cancel"}},
                        sheetParent, [defaults](int response) {
                            // Any other answer writes nothing, so the switch stays off.
                            if (response == kAlertFirstButtonReturn) {
                                defaults->set(kRecordCameraSeparatelyKey, false);
                            }
                        });
}

} // namespace

QWidget* makeWorkspacePage(const MainMenuEnvironment& env, MenuNavigationState& navigation) {
    auto model = env.model;
    auto fill = [env, &navigation](QVBoxLayout& rows, QWidget* parent) {
        const auto saved = savedWorkspace<Workspace>(*env.defaults).value_or(kDefaultWorkspace);
        const auto list = env.model->workspaceMenuItems.get();
        for (std::size_t p = 0; p < list.size(); ++p) {
            // Copied for the action, which runs after this loop and its list are gone.
            const Workspace workspace = list[p];
            MenuListItem::Content content{workspace.name, std::nullopt, "square.grid.2x2",
                                          workspace.id == saved.id};
            // Index 0 belongs to the Back row, so the first workspace (p = 0) registers as 1 and
            // the second as 2.
            rows.addWidget(new MenuListItem(
                content,
                [env, &navigation, workspace] {
                    saveWorkspace(workspace, *env.defaults);
                    navigation.goBack();
                },
                std::int64_t(p + 1), env.manager, parent));
        }
    };
    auto* page = new SubPage(env, navigation, true, fill);
    page->setObjectName("workspaceList");
    // Only a change of the list rebuilds the page. A newly saved workspace does not, but choosing
    // a row leaves the page anyway.
    page->observers.push_back(
        model->workspaceMenuItems.observe([page](const std::vector<Workspace>&) { page->rebuild(); }));
    return page;
}

QWidget* makeResolutionPage(const MainMenuEnvironment& env, MenuNavigationState& navigation) {
    auto fill = [env, &navigation](QVBoxLayout& rows, QWidget* parent) {
        // The mark comes from the model, read once when the page is built: this page observes
        // nothing.
        const Resolution current = env.model->quality();
        // Counts only the offered options, so the keyboard indices have no gaps: if the second
        // table entry is not offered, the first and third get 1 and 2.
        std::int64_t index = 0;
        for (const ResolutionTraits& option : kResolutionTable) {
            if (!option.offeredInMenu) {
                continue;
            }
            const Resolution quality = option.resolution;
            MenuListItem::Content content{std::string(option.label), std::nullopt, "rectangle.inset.filled",
                                          quality == current};
            rows.addWidget(new MenuListItem(
                content,
                [env, &navigation, quality] {
                    saveRecordingQuality(quality, *env.defaults);
                    env.model->currentQuality.set(quality);
                    // Started without being awaited, so going back does not wait for the camera.
                    // The preference and the model already hold the new quality here.
                    detach(*env.mainExecutor,
                           [model = env.model]() -> Task<void> { co_await model->applyQualityToCamera(); });
                    navigation.goBack();
                },
                ++index, env.manager, parent));
        }
    };
    auto* page = new SubPage(env, navigation, true, fill);
    page->setObjectName("resolutionList");
    return page;
}

QWidget* makeDuringRecordingPage(const MainMenuEnvironment& env, MenuNavigationState& navigation) {
    auto fill = [env](QVBoxLayout& rows, QWidget* parent) {
        UserDefaults& defaults = *env.defaults;
        // Missing keys read as annotation off, system sound off and separate recording on, so with
        // nothing stored no row is marked.
        const bool annotation = defaults.boolValue(kAnnotationEnabledKey).value_or(false);
        const bool systemSound = defaults.boolValue(kSystemSoundKey).value_or(false);
        const bool separately = defaults.boolValue(kRecordCameraSeparatelyKey).value_or(true);
        rows.addWidget(new MenuListItem(
            {"Annotation tool", std::nullopt, "pencil.tip.crop.circle", annotation},
            [env, annotation] {
                // Writes the opposite of the value this row was built with, so the row has to be
                // rebuilt before it can switch back.
                env.defaults->set(kAnnotationEnabledKey, !annotation);
                // `annotation` is the old value, so this is the switch-off case: an annotation in
                // progress ends too. Switching on starts nothing here.
                if (annotation && env.model->annotationState().isAnnotating().get()) {
                    env.model->deactivateAnnotation();
                }
            },
            1, env.manager, parent));
        rows.addWidget(new MenuListItem(
            {"System sound", std::nullopt, "speaker.wave.2", systemSound},
            [env, systemSound] { env.defaults->set(kSystemSoundKey, !systemSound); }, 2, env.manager,
            parent));
        rows.addWidget(new MenuListItem(
            {"Move Camera", std::nullopt, "person.crop.rectangle", !separately},
            [env, separately] {
                // Switching off is immediate; switching on goes through the question.
                if (!separately) {
                    env.defaults->set(kRecordCameraSeparatelyKey, true);
                    return;
                }
                env.manager->dismiss();
                askToMoveCamera(env);
            },
            3, env.manager, parent));
    };
    auto* page = new SubPage(env, navigation, false, fill);
    page->setObjectName("duringRecording");
    // The switches follow their preferences, whoever changes them.
    UserDefaults* defaults = env.defaults;
    // The callback does not look at which key changed, so an unrelated preference redraws the rows
    // as well.
    page->observers.push_back(NotificationCenter::defaultCenter().addObserver(
        UserDefaults::kDidChangeNotification, *env.mainExecutor,
        [page](const Notification&) { page->rebuild(); }, defaults));
    return page;
}

} // namespace qv
