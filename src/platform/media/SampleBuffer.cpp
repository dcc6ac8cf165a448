/*
 * Builds sample buffers as handles on a shared, constant Storage and reads their timing, payload
 * and attachments back. A factory or copy method fills a Storage while it alone can reach it, then
 * wraps it; from there the buffer only reads it, so a change means another Storage that shares the
 * same payload object. Copies for new timing or a new image drop the attachments that do not
 * propagate, while the with... copies keep them. The recycling copy takes its Storage and payload
 * from lists in Shared, and their deleters put them back under the same mutex or free them.
 */
#include "platform/media/SampleBuffer.h"

#include "platform/media/BlockRecycler.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace qv {

// For 3 samples, 0, 1 or 3 entries fit and 2 do not. duration() relies on this rule: more than one
// entry means one entry for each sample.
bool SampleBuffer::timingCountFits(std::size_t count, std::int64_t sampleCount) {
    return count == 0 || count == 1 || static_cast<std::int64_t>(count) == sampleCount;
}

std::optional<SampleBuffer> SampleBuffer::create(std::shared_ptr<const SamplePayload> payload,
                                                 std::int64_t sampleCount,
                                                 std::vector<SampleTimingInfo> timing) {
    // The payload is not checked, and no format is set, so audioBufferList() of such a buffer is
    // empty even when the payload holds bytes.
    if (sampleCount < 1 || !timingCountFits(timing.size(), sampleCount)) {
        return std::nullopt;
    }
    auto storage = std::make_shared<Storage>();
    storage->payload = std::move(payload);
    storage->sampleCount = sampleCount;
    storage->timing = std::move(timing);
    return SampleBuffer(std::move(storage));
}

const std::shared_ptr<const SamplePayload>& SampleBuffer::payload() const {
    return storage_->payload;
}

std::int64_t SampleBuffer::sampleCount() const {
    return storage_->sampleCount;
}

std::optional<SampleBuffer>
SampleBuffer::createReadyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                         std::shared_ptr<const FormatDescription> format,
                                         const SampleTimingInfo& timing) {
    if (!imageBuffer || !format || format->mediaType() != MediaType::video) {
        return std::nullopt;
    }
    // sampleCount and both flags keep Storage's defaults: one sample, valid, data ready.
    auto storage = std::make_shared<Storage>();
    storage->payload = std::make_shared<const ImageBufferPayload>(std::move(imageBuffer));
    storage->timing = {timing};
    storage->format = std::move(format);
    return SampleBuffer(std::move(storage));
}

std::optional<SampleBuffer> SampleBuffer::createAudio(std::shared_ptr<const FormatDescription> format,
                                                      std::vector<std::uint8_t> bytes,
                                                      std::int64_t sampleCount,
                                                      const SampleTimingInfo& timing) {
    if (!format || sampleCount < 1) {
        return std::nullopt;
    }
    const AudioStreamBasicDescription* audio = format->audioStreamBasicDescription();
    if (audio == nullptr || !audio->isLinearPCM()) {
        return std::nullopt;
    }
    // Without interleaving, each channel has a buffer of its own and bytesPerFrame covers one
    // channel. 480 frames of stereo 32-bit float take 480 x 8 x 1 = 3840 bytes interleaved and 480
    // x 4 x 2 = 3840 bytes otherwise.
    const std::uint64_t buffers = audio->isInterleaved() ? 1 : audio->channelsPerFrame;
    // The cast comes first so that the whole product is computed in 128 bits; in 64 bits a huge
    // sampleCount could wrap round to a small number that happens to equal bytes.size().
    const auto expected = static_cast<unsigned __int128>(sampleCount) * audio->bytesPerFrame * buffers;
    if (expected != bytes.size()) {
        return std::nullopt;
    }
    auto storage = std::make_shared<Storage>();
    storage->payload = std::make_shared<const BlockBufferPayload>(std::move(bytes));
    storage->sampleCount = sampleCount;
    storage->timing = {timing};
    storage->format = std::move(format);
    return SampleBuffer(std::move(storage));
}

std::optional<SampleBuffer> SampleBuffer::copyWithNewTiming(std::vector<SampleTimingInfo> timing) const {
    if (!timingCountFits(timing.size(), storage_->sampleCount)) {
        return std::nullopt;
    }
    // Copies the Storage's fields, which for the payload and the format means their pointers: no
    // image or audio bytes are duplicated.
    auto storage = std::make_shared<Storage>(*storage_);
    storage->timing = std::move(timing);
    // Only buffer attachments have a mode to filter by; the sample attachments stay in the copy as
    // they are.
    std::erase_if(storage->attachments,
                  [](const auto& entry) { return entry.second.mode != AttachmentMode::shouldPropagate; });
    return SampleBuffer(std::move(storage));
}

std::optional<SampleBuffer>
SampleBuffer::copyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                  std::shared_ptr<const FormatDescription> format) const {
    if (!imageBuffer || !format || format->mediaType() != MediaType::video) {
        return std::nullopt;
    }
    // Starting from a full copy carries over sampleCount, timing, flags and sample attachments;
    // only the payload and the format are then replaced.
    auto storage = std::make_shared<Storage>(*storage_);
    storage->payload = std::make_shared<const ImageBufferPayload>(std::move(imageBuffer));
    storage->format = std::move(format);
    std::erase_if(storage->attachments,
                  [](const auto& entry) { return entry.second.mode != AttachmentMode::shouldPropagate; });
    return SampleBuffer(std::move(storage));
}

// What the recycler and the deleters of its buffers share. The deleters hold it weakly, so buffers
// in flight do not keep it alive. Objects in the two lists belong to it; an object taken out
// belongs to the shared pointer made around it until its deleter hands it back.
struct SampleBufferRecycler::Shared {
    explicit Shared(std::size_t capacity)
        : capacity(capacity), storageBlocks(std::make_shared<BlockRecycler>(capacity)),
          payloadBlocks(std::make_shared<BlockRecycler>(capacity)) {
        // The deleters push only while a list is below capacity, so with this room reserved their
        // push_back does not have to allocate.
        storages.reserve(capacity);
        payloads.reserve(capacity);
    }
    // Frees only what is waiting in the lists. Objects still in use are not listed, and their
    // deleters will find the weak pointer expired and delete them.
    ~Shared() {
        for (auto* storage : storages) {
            delete storage;
        }
        for (auto* payload : payloads) {
            delete payload;
        }
    }

    const std::size_t capacity;
    // Guards storages and payloads. It is not recursive, so nothing that may run one of the
    // deleters can happen while it is held.
    std::mutex mutex;
    std::vector<SampleBuffer::Storage*> storages;
    std::vector<ImageBufferPayload*> payloads;
    const std::shared_ptr<BlockRecycler> storageBlocks;
    const std::shared_ptr<BlockRecycler> payloadBlocks;
};

SampleBufferRecycler::SampleBufferRecycler(std::size_t capacity)
    : shared_(std::make_shared<Shared>(capacity)) {}

SampleBufferRecycler::~SampleBufferRecycler() = default;

std::optional<SampleBuffer> SampleBuffer::copyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                                              std::shared_ptr<const FormatDescription> format,
                                                              SampleBufferRecycler& recycler) const {
    using Shared = SampleBufferRecycler::Shared;
    if (!imageBuffer || !format || format->mediaType() != MediaType::video) {
        return std::nullopt;
    }
    const std::shared_ptr<Shared>& shared = recycler.shared_;
    Storage* storage = nullptr;
    ImageBufferPayload* payload = nullptr;
    {
        // The lock covers only the taking out; a missing object is allocated after it is released.
        // The two lists are checked separately, since a payload can still be in use after its
        // Storage has come back.
        std::lock_guard lock(shared->mutex);
        if (!shared->storages.empty()) {
            storage = shared->storages.back();
            shared->storages.pop_back();
        }
        if (!shared->payloads.empty()) {
            payload = shared->payloads.back();
            shared->payloads.pop_back();
        }
    }
    if (storage == nullptr) {
        storage = new Storage;
    }
    if (payload == nullptr) {
        payload = new ImageBufferPayload;
    }

    // Both come back to the recycler when their last holder lets go; they drop what they refer to first, so
    // a recycled payload never keeps a pixel buffer out of its pool. Without the recycler they are freed.
    const std::weak_ptr<Shared> weak = shared;
    payload->imageBuffer_ = std::move(imageBuffer);
    std::shared_ptr<const SamplePayload> sharedPayload(
        payload,
        [weak](ImageBufferPayload* done) {
            // Done before locking, so whatever releasing the pixel buffer sets off runs outside
            // the recycler's mutex.
            done->imageBuffer_.reset();
            if (const auto owner = weak.lock()) {
                std::lock_guard lock(owner->mutex);
                if (owner->payloads.size() < owner->capacity) {
                    owner->payloads.push_back(done);
                    return;
                }
            }
            delete done;
        },
        RecyclingAllocator<ImageBufferPayload>(shared->payloadBlocks));

    storage->payload = std::move(sharedPayload);
    // A reused Storage still holds values of an earlier buffer: its deleter clears only the
    // payload, format and timing. Every field therefore has to be set below, and a field added to
    // Storage needs a line here too, or an old frame's value shows up in a new one.
    storage->sampleCount = storage_->sampleCount;
    storage->timing.assign(storage_->timing.begin(), storage_->timing.end()); // into the kept room
    storage->format = std::move(format);
    storage->isValid = storage_->isValid;
    storage->dataIsReady = storage_->dataIsReady;
    // The attachments are kept with the storage: a stream whose frames carry the same ones copies nothing.
    const auto propagating = [](const auto& entry) {
        return entry.second.mode == AttachmentMode::shouldPropagate;
    };
    // Counts first because the loop below relies on it: with as many propagating source entries as
    // kept ones, `kept` cannot run past its end.
    const auto wanted =
        std::count_if(storage_->attachments.begin(), storage_->attachments.end(), propagating);
    bool sameAttachments = static_cast<std::size_t>(wanted) == storage->attachments.size();
    // Both maps are sorted by key, so one walk in step compares them. With a propagating A and a
    // non-propagating B in the source and only A kept, wanted is 1, A is compared with A, B is
    // skipped, and nothing is copied.
    for (auto kept = storage->attachments.cbegin(), from = storage_->attachments.cbegin();
         sameAttachments && from != storage_->attachments.end(); ++from) {
        if (propagating(*from)) {
            sameAttachments = kept->first == from->first && kept->second == from->second;
            ++kept;
        }
    }
    if (!sameAttachments) {
        storage->attachments = storage_->attachments;
        std::erase_if(storage->attachments, [&](const auto& entry) { return !propagating(entry); });
    }
    // Compared before assigning, so an unchanged set is left in place instead of being copied for
    // each frame.
    if (storage->sampleAttachments != storage_->sampleAttachments) {
        storage->sampleAttachments = storage_->sampleAttachments;
    }

    // The deleter receives the Storage pointer as passed in, not const, which is what lets it
    // clear and reuse an object that holders see as constant.
    return SampleBuffer(std::shared_ptr<const Storage>(
        storage,
        [weak](Storage* done) {
            // Must come before the lock: dropping the last reference to a recycled payload runs
            // its deleter, which locks the same mutex and would deadlock if this thread already
            // held it.
            done->payload.reset();
            done->format.reset();
            // clear() keeps the vector's capacity, so the next copy's assign() can fill it without
            // allocating.
            done->timing.clear();
            if (const auto owner = weak.lock()) {
                std::lock_guard lock(owner->mutex);
                if (owner->storages.size() < owner->capacity) {
                    owner->storages.push_back(done);
                    return;
                }
            }
            delete done;
        },
        RecyclingAllocator<Storage>(shared->storageBlocks)));
}

const std::shared_ptr<const FormatDescription>& SampleBuffer::formatDescription() const {
    return storage_->format;
}

std::shared_ptr<PixelBuffer> SampleBuffer::imageBuffer() const {
    const auto* image = payloadAs<ImageBufferPayload>();
    return image != nullptr ? image->imageBuffer() : nullptr;
}

// The span points into the payload, so it is valid only while some buffer or pointer still holds
// that payload.
std::span<const std::uint8_t> SampleBuffer::dataBuffer() const {
    const auto* block = payloadAs<BlockBufferPayload>();
    return block != nullptr ? block->bytes() : std::span<const std::uint8_t>{};
}

std::vector<std::span<const std::uint8_t>> SampleBuffer::audioBufferList() const {
    const std::span<const std::uint8_t> bytes = dataBuffer();
    const AudioStreamBasicDescription* audio =
        storage_->format ? storage_->format->audioStreamBasicDescription() : nullptr;
    // The empty check also protects the division below: createAudio() expects 0 bytes for a
    // non-interleaved format without channels, so bytes being present means count is not 0.
    if (bytes.empty() || audio == nullptr || !audio->isLinearPCM()) {
        return {};
    }
    const std::size_t count = audio->isInterleaved() ? 1 : audio->channelsPerFrame;
    // The channels lie one after another: 3840 bytes of non-interleaved stereo give 1920 each, the
    // first channel at 0 and the second at 1920.
    const std::size_t each = bytes.size() / count;
    std::vector<std::span<const std::uint8_t>> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(bytes.subspan(i * each, each));
    }
    return list;
}

bool SampleBuffer::isValid() const {
    return storage_->isValid;
}

bool SampleBuffer::dataIsReady() const {
    return storage_->dataIsReady;
}

// Both flags are replaced, so a caller changing one passes the current value of the other.
// Non-propagating attachments stay in this copy.
SampleBuffer SampleBuffer::withFlags(bool isValid, bool dataIsReady) const {
    auto storage = std::make_shared<Storage>(*storage_);
    storage->isValid = isValid;
    storage->dataIsReady = dataIsReady;
    return SampleBuffer(std::move(storage));
}

SampleBuffer SampleBuffer::withAttachment(std::string_view key, AttachmentValue value,
                                          AttachmentMode mode) const {
    auto storage = std::make_shared<Storage>(*storage_);
    // Setting an existing key replaces its mode along with its value.
    storage->attachments.insert_or_assign(std::string(key), BufferAttachment{std::move(value), mode});
    return SampleBuffer(std::move(storage));
}

std::optional<AttachmentValue> SampleBuffer::attachment(std::string_view key) const {
    const auto found = storage_->attachments.find(key);
    if (found == storage_->attachments.end()) {
        return std::nullopt;
    }
    return found->second.value;
}

SampleBuffer SampleBuffer::withSampleAttachment(std::string_view key, AttachmentValue value) const {
    auto storage = std::make_shared<Storage>(*storage_);
    storage->sampleAttachments.insert_or_assign(std::string(key), std::move(value));
    return SampleBuffer(std::move(storage));
}

std::optional<AttachmentValue> SampleBuffer::sampleAttachment(std::string_view key) const {
    const auto found = storage_->sampleAttachments.find(key);
    if (found == storage_->sampleAttachments.end()) {
        return std::nullopt;
    }
    return found->second;
}

namespace {

// Only a bool holding true counts; an integer 1 or a string does not. The type is tested first
// because std::get throws on another alternative.
bool isTrue(const std::optional<AttachmentValue>& value) {
    return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

} // namespace

bool SampleBuffer::forcesKeyFrame() const {
    return isTrue(attachment(kSampleBufferAttachmentKeyForceKeyFrame));
}

bool SampleBuffer::isSync() const {
    // The attachment states the negative, so a missing or non-bool value makes the sample a sync
    // sample.
    return !isTrue(sampleAttachment(kSampleAttachmentKeyNotSync));
}

TimingArrayStatus SampleBuffer::getTimingInfoArray(std::span<SampleTimingInfo> array,
                                                   std::size_t* entriesNeeded) const {
    const auto& timing = storage_->timing;
    // Written before any return, so the count arrives on failure too: with 3 entries and room for
    // 2, the caller gets 3 and arrayTooSmall, and can retry with enough room.
    if (entriesNeeded != nullptr) {
        *entriesNeeded = timing.size();
    }
    if (timing.empty()) {
        return TimingArrayStatus::noTimingInfo;
    }
    if (array.empty()) {
        return TimingArrayStatus::ok;
    }
    if (array.size() < timing.size()) {
        return TimingArrayStatus::arrayTooSmall;
    }
    std::copy(timing.begin(), timing.end(), array.begin());
    return TimingArrayStatus::ok;
}

const std::vector<SampleTimingInfo>& SampleBuffer::timingInfos() const {
    return storage_->timing;
}

MediaTime SampleBuffer::presentationTimeStamp() const {
    const auto& timing = storage_->timing;
    if (timing.empty()) {
        return MediaTime::invalid();
    }
    // Invalid times order last, so a valid stamp wins over an invalid one.
    MediaTime earliest = timing.front().presentationTimeStamp;
    // All entries are searched because the first need not be the earliest when samples are stored
    // in decode order: stamps 3, 1, 2 give 1.
    for (const auto& entry : timing) {
        if (entry.presentationTimeStamp < earliest) {
            earliest = entry.presentationTimeStamp;
        }
    }
    return earliest;
}

MediaTime SampleBuffer::decodeTimeStamp() const {
    const auto& timing = storage_->timing;
    return timing.empty() ? MediaTime::invalid() : timing.front().decodeTimeStamp;
}

MediaTime SampleBuffer::duration() const {
    const auto& timing = storage_->timing;
    if (timing.empty()) {
        return MediaTime::invalid();
    }
    // Several entries mean one per sample, so they are summed without using sampleCount.
    if (timing.size() > 1) {
        MediaTime total = timing.front().duration;
        for (std::size_t i = 1; i < timing.size(); ++i) {
            total = total + timing[i].duration;
        }
        return total;
    }
    const MediaTime& each = timing.front().duration;
    // A duration that is not numeric has no value to multiply and is returned as it is.
    if (!each.isNumeric() || storage_->sampleCount == 1) {
        return each;
    }
    // Sum of sampleCount equal durations: exact in the entry's timescale unless it leaves 64 bits.
    const __int128 product = static_cast<__int128>(each.value) * storage_->sampleCount;
    // With a value of 2^62 and 4 samples the product is 2^64, too large for 64 bits, so the result
    // is positive infinity. A product of 0 does not get here, so testing for above 0 is enough to
    // find the sign.
    if (product > std::numeric_limits<std::int64_t>::max() ||
        product < std::numeric_limits<std::int64_t>::min()) {
        return product > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
    }
    // Copying the entry keeps its timescale: 480 samples of 1/48000 give 480/48000.
    MediaTime result = each;
    result.value = static_cast<std::int64_t>(product);
    return result;
}

} // namespace qv
