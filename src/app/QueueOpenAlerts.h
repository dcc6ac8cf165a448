#pragma once

#include "core/queue/DatabaseManager.h"
#include "core/upload/RecordingRequeue.h"
#include "platform/ui/AlertPresenter.h"

#include <string>

namespace qv {

/// What a person is told when the upload queue's database would not open at launch: the queue held by another
/// process (or out of reach for another reason), with "Try Again" and "Quit"; and a damaged queue that was
/// moved aside and replaced by a new one, with where the old file is and how many of the recordings on disk
/// were queued again.
Alert queueUnavailableAlert(const DatabaseOpenFailure& failure);
Alert queueSetAsideAlert(const DatabaseSetAside& setAside, const std::string& recordingsFolder,
                         const RequeuedRecordings& requeued);

/// Shows queueUnavailableAlert and resumes with the answer: true for "Try Again"; "Quit", or the alert closed
/// without a button, is false. Main thread.
Task<bool> askToRetryOpeningQueue(DatabaseOpenFailure failure, AlertPresenter& alerts);

} // namespace qv
