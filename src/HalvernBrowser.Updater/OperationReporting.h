#pragma once
// How every engine operation ends: a user's cancellation writes "cancelled"
// and answers 0; any other failure is logged beside the status file, written
// as "failed" with its user text, and answers 1. A failure of those status
// writes leaves the operation (the command entry logs it and answers 1).
// The clean-up, when given, runs first on both failure paths (so the status
// that readers see comes after it); it must not raise.

#include <exception>
#include <utility>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"

namespace halvern::updater::UpdaterApplication {

template <class Operation, class CleanUp>
int RunReportedOperation(const UpdateJob& job, const char* cancelledMessage, Operation&& operation, CleanUp&& cleanUp) {
    static_assert(noexcept(cleanUp()), "the clean-up must not raise");
    try {
        return operation();
    } catch (const UpdateCancelledException&) {
        cleanUp();
        WriteStatus(job, update::StatusWords::Cancelled, cancelledMessage, 0, 0, "");
        return 0;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        cleanUp();
        Log(&job, failure);
        WriteStatus(job, update::StatusWords::Failed, "", 0, 0, UserMessage(failure));
        return 1;
    }
}

template <class Operation>
int RunReportedOperation(const UpdateJob& job, const char* cancelledMessage, Operation&& operation) {
    return RunReportedOperation(job, cancelledMessage, std::forward<Operation>(operation), []() noexcept {});
}

}  // namespace halvern::updater::UpdaterApplication
