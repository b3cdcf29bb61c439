#pragma once
// The engine's status file seen from a test: one read of it, and a trail of
// every distinct record a running engine leaves there. Header-only, so that
// only the test executables that link the updater module need it.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "Platform/System.h"
#include "support/TestSupport.h"

namespace halvern::test {

// The status file as it is now, or none while it is missing or unreadable.
inline std::optional<updater::UpdateStatus> TryReadStatus(const std::string& path) {
    try {
        const std::string raw = ReadIfExists(path);
        return raw.empty() ? std::nullopt : updater::UpdateJsonContext::DeserializeStatus(raw);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Polls the status file every 2 ms from a thread of its own and keeps every
// distinct record in the order seen. The engine replaces the file by a move,
// so each read is one whole record.
class StatusTrail {
public:
    // Called on the polling thread with each new record.
    using Callback = std::function<void(const updater::UpdateStatus&)>;

    explicit StatusTrail(std::string path, Callback onRecord = nullptr)
        : path_(std::move(path)), onRecord_(std::move(onRecord)), thread_([this] { Run(); }) {}
    ~StatusTrail() { Stop(); }
    StatusTrail(const StatusTrail&) = delete;
    StatusTrail& operator=(const StatusTrail&) = delete;

    // Ends the polling after one last read.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The records as the file held them.
    std::vector<std::string> RawRecords() const {
        std::lock_guard lock(mutex_);
        return raw_;
    }
    std::vector<updater::UpdateStatus> Records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The states seen, a run of one state once.
    std::vector<std::string> States() const {
        std::vector<std::string> states;
        for (const auto& record : Records()) {
            if (states.empty() || states.back() != record.State) states.push_back(record.State);
        }
        return states;
    }
    // Whether a record had this state (and this message, unless empty).
    bool Saw(const std::string& state, const std::string& message = {}) const {
        for (const auto& record : Records()) {
            if (record.State == state && (message.empty() || record.Message.value_or("") == message)) return true;
        }
        return false;
    }
    // The states and messages seen, for a failure's text.
    std::string Describe() const {
        std::string text;
        std::string previous;
        for (const auto& record : Records()) {
            std::string line = record.State + " '" + record.Message.value_or("") + "' ; ";
            if (line != previous) text += line;
            previous = std::move(line);
        }
        return text;
    }

private:
    void Run() {
        while (!stop_) {
            Poll();
            platform::SleepMs(2);
        }
        Poll();
    }
    void Poll() {
        std::string raw;
        try {
            raw = ReadIfExists(path_);
        } catch (const std::exception&) {
            return;  // caught while the engine replaced it
        }
        if (raw.empty() || raw == last_) return;
        last_ = raw;
        std::optional<updater::UpdateStatus> status;
        try {
            status = updater::UpdateJsonContext::DeserializeStatus(raw);
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lock(mutex_);
            raw_.push_back(raw);
            if (status) records_.push_back(*status);
        }
        if (status && onRecord_) onRecord_(*status);
    }

    std::string path_;
    Callback onRecord_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> raw_;
    std::vector<updater::UpdateStatus> records_;
    std::string last_;
    std::thread thread_;
};

}  // namespace halvern::test
