// Operations that this build does not carry yet: each fails the way every
// operation reports a failure, so the window shows it and the caller sees 1.
#include <exception>

#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"

namespace halvern::updater::UpdaterApplication {

namespace {

template <class Operation>
int RunReported(const UpdateJob& job, const char* cancelledMessage, Operation operation) {
    try {
        return operation();
    } catch (const UpdateCancelledException&) {
        WriteStatus(job, StatusWords::Cancelled, cancelledMessage, 0, 0, "");
        return 0;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        Log(&job, failure);
        WriteStatus(job, StatusWords::Failed, "", 0, 0, UserMessage(failure));
        return 1;
    }
}

}  // namespace

int DownloadAsync(const UpdateJob& job) {
    return RunReported(job, "已取消下载", []() -> int {
        throw NotSupportedException("The download operation is not available in this build.");
    });
}

int ApplyAsync(const UpdateJob& job, const Arguments&) {
    return RunReported(job, "已取消更新", []() -> int {
        throw NotSupportedException("The apply operation is not available in this build.");
    });
}

int DownloadAndSwitchAsync(const UpdateJob& job, const Arguments&) {
    return RunReported(job, "已取消版本切换", []() -> int {
        throw NotSupportedException("The switch operation is not available in this build.");
    });
}

}  // namespace halvern::updater::UpdaterApplication
