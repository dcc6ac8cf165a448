/*
 * Holds the lock-protected state shared between callers and a writer: each input forwards samples
 * to an attached sink, and the writer keeps its settings, delegate and inputs under one mutex. An
 * input's samples go through only while a sink is attached and the input is unfinished; otherwise
 * they are refused with false. Locks are held just long enough to copy or change state, so sink
 * calls run outside them.
 */
#include "platform/media/AssetWriter.h"

#include <cstring>

namespace qv {

// Packs three 4-byte fields at offsets 0, 4 and 8 in host byte order; bytes 12 to 31 stay zero. On
// a little-endian machine a channelBitmap of 3 gives 03 00 00 00 at bytes 4 to 7.
Bytes AudioChannelLayout::data() const {
    Bytes bytes(32, 0);
    std::memcpy(bytes.data(), &channelLayoutTag, 4);
    std::memcpy(bytes.data() + 4, &channelBitmap, 4);
    std::memcpy(bytes.data() + 8, &numberChannelDescriptions, 4);
    return bytes;
}

AssetWriterInput::AssetWriterInput(MediaType mediaType, OutputSettings outputSettings)
    : mediaType_(mediaType), outputSettings_(std::move(outputSettings)) {}

bool AssetWriterInput::expectsMediaDataInRealTime() const {
    std::lock_guard lock(mutex_);
    return expectsRealTime_;
}

void AssetWriterInput::setExpectsMediaDataInRealTime(bool value) {
    std::lock_guard lock(mutex_);
    expectsRealTime_ = value;
}

// Null before attach() and again after finishing, which is how append() and
// isReadyForMoreMediaData() come to return false. The returned shared pointer keeps the sink alive
// once the lock is released.
std::shared_ptr<AssetWriterInput::Sink> AssetWriterInput::sink() const {
    std::lock_guard lock(mutex_);
    return finished_ ? nullptr : sink_;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
    const auto target = sink();
    return target && target->isReadyForMoreMediaData();
}

bool AssetWriterInput::append(const SampleBuffer& sample) {
    const auto target = sink();
    return target && target->append(sample);
}

void AssetWriterInput::markAsFinished() {
    std::shared_ptr<Sink> target;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        // Set under the same lock as the test above, so of several concurrent calls only one goes
        // on to notify the sink.
        finished_ = true;
        target = sink_;
    }
    if (target) {
        target->markAsFinished();
    }
}

bool AssetWriterInput::isMarkedAsFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// Replaces any earlier sink. Attaching does not reopen a finished input: sink() keeps returning
// null.
void AssetWriterInput::attach(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

bool AssetWriter::producesCombinableFragments() const {
    return properties().producesCombinableFragments;
}
void AssetWriter::setProducesCombinableFragments(bool value) {
    std::lock_guard lock(propertiesMutex_);
    properties_.producesCombinableFragments = value;
}
bool AssetWriter::shouldOptimizeForNetworkUse() const {
    return properties().shouldOptimizeForNetworkUse;
}
void AssetWriter::setShouldOptimizeForNetworkUse(bool value) {
    std::lock_guard lock(propertiesMutex_);
    properties_.shouldOptimizeForNetworkUse = value;
}
FileTypeProfile AssetWriter::outputFileTypeProfile() const {
    return properties().outputFileTypeProfile;
}
void AssetWriter::setOutputFileTypeProfile(FileTypeProfile profile) {
    std::lock_guard lock(propertiesMutex_);
    properties_.outputFileTypeProfile = profile;
}
MediaTime AssetWriter::preferredOutputSegmentInterval() const {
    return properties().preferredOutputSegmentInterval;
}
void AssetWriter::setPreferredOutputSegmentInterval(MediaTime interval) {
    std::lock_guard lock(propertiesMutex_);
    properties_.preferredOutputSegmentInterval = interval;
}
MediaTime AssetWriter::initialSegmentStartTime() const {
    return properties().initialSegmentStartTime;
}
void AssetWriter::setInitialSegmentStartTime(MediaTime time) {
    std::lock_guard lock(propertiesMutex_);
    properties_.initialSegmentStartTime = time;
}
// Null when no delegate was set or it has since been destroyed, as the writer holds it only
// weakly; the caller's pointer keeps it alive during use.
std::shared_ptr<AssetWriterDelegate> AssetWriter::delegate() const {
    std::lock_guard lock(propertiesMutex_);
    return properties_.delegate.lock();
}
void AssetWriter::setDelegate(std::weak_ptr<AssetWriterDelegate> delegate) {
    std::lock_guard lock(propertiesMutex_);
    properties_.delegate = std::move(delegate);
}
std::vector<std::shared_ptr<AssetWriterInput>> AssetWriter::inputs() const {
    return properties().inputs;
}
// Copies all settings under one lock, so the fields agree with each other, whereas separate getter
// calls may straddle a setter. It takes the mutex itself, so the getters call it without holding
// it. The copied input list shares the input objects, but inputs added later don't appear in it.
AssetWriter::Properties AssetWriter::properties() const {
    std::lock_guard lock(propertiesMutex_);
    return properties_;
}
// Keeps the order of the calls and does not check for null or duplicates.
void AssetWriter::addInput(std::shared_ptr<AssetWriterInput> input) {
    std::lock_guard lock(propertiesMutex_);
    properties_.inputs.push_back(std::move(input));
}

} // namespace qv
