// transfer-bench: the verified download against a bare WinHTTP read loop over
// the same loopback server in the same run.
//
//   transfer-bench --work <dir> [--sizes 64,256] [--runs 3]
//                  [--server-stat <file> [--clock-ticks 100]]
//
// The parent serves each package size from an in-process test server and
// starts one child process per measured run, alternating the two kinds, so
// that each child's peak working set and CPU time belong to that run alone:
//   transfer-bench --engine <url> <sha256> <size> <runtime root> <server stat> <ticks>
//   transfer-bench --baseline <url> <output file> <server stat> <ticks>
//   transfer-bench --idle
// Every child prints one "RESULT key=value..." line. The server stat is the
// Linux /proc stat file of the prefix's wineserver (as a Z: path, "-" for
// none): under Wine much of a transfer's cost is the wineserver's CPU, which
// the process's own times do not show.
#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/VerifiedFileDownload.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Sha256.h"
#include "Platform/System.h"
#include "Platform/Text.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace {

using namespace halvern;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kReadSize = 131072;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

uint64_t PeakWorkingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

// CPU seconds spent so far: this process's user and kernel time, and the
// wineserver's (0 without its stat file).
struct CpuSample {
    double process = 0;
    double server = 0;
};

double FileTimeSeconds(const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

double ServerCpuSeconds(const std::string& statPath, double clockTicks) {
    if (statPath == "-") return 0;
    HANDLE file = CreateFileW(platform::ToWide(statPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + statPath);
    std::string text(4096, '\0');
    DWORD read = 0;
    const BOOL ok = ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    if (!ok) throw std::runtime_error("cannot read " + statPath);
    text.resize(read);
    // After "pid (name) state": ppid ... then utime and stime, the 12th and
    // 13th fields after the state.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("unexpected " + statPath);
    std::istringstream in(text.substr(close + 1));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 1; i <= 13 && in >> field; ++i) {
        if (i == 12) utime = std::stod(field);
        if (i == 13) stime = std::stod(field);
    }
    return (utime + stime) / clockTicks;
}

CpuSample SampleCpu(const std::string& statPath, double clockTicks) {
    CpuSample sample;
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        sample.process = FileTimeSeconds(kernel) + FileTimeSeconds(user);
    }
    sample.server = ServerCpuSeconds(statPath, clockTicks);
    return sample;
}

// A bare CNG SHA-256 of the file through a 128 KiB buffer: what the proof's
// hashing is measured against.
int BareCngHash(const std::string& path) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return 20;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) return 21;
    HANDLE file = CreateFileW(platform::ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 22;
    std::vector<UCHAR> buffer(kReadSize);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return 23;
        if (read == 0) break;
        if (BCryptHashData(hash, buffer.data(), read, 0) != 0) return 24;
    }
    CloseHandle(file);
    UCHAR digest[32];
    if (BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) return 25;
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return 0;
}

// Bytes that do not compress, so that nothing on the way can shorten them.
std::string Content(size_t size) {
    std::string bytes(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    return bytes;
}

int RunEngine(const std::string& url, const std::string& sha256, int64_t size, const std::string& root,
              const std::string& serverStat, double clockTicks) {
    const CpuSample before = SampleCpu(serverStat, clockTicks);
    const agent::UpdateRuntimePaths paths(root);
    platform::DeleteFileIfExists(paths.PartialPath(sha256));
    platform::DeleteFileIfExists(paths.CheckpointPath(sha256));
    // The bench serves plain http on loopback under the package path.
    const aria2::OriginPolicy loopbackOnly = [](const platform::Uri& uri, std::string_view digest) {
        return uri.IsLoopback() && uri.Path() == "/packages/sha256/" + std::string(digest);
    };
    int64_t lastCompleted = 0;
    const auto start = Clock::now();
    Clock::time_point transferred;
    CpuSample atTransfer;
    const std::string path = aria2::VerifiedFileDownload::DownloadAsync(
        paths, nullptr, platform::Uri::ParseAbsolute(url), sha256, size,
        [&](int64_t completed, int64_t) { lastCompleted = completed; }, loopbackOnly, {},
        [&] {
            transferred = Clock::now();
            atTransfer = SampleCpu(serverStat, clockTicks);
        });
    const auto end = Clock::now();
    const CpuSample after = SampleCpu(serverStat, clockTicks);
    if (lastCompleted != size) return 3;
    const auto cngStart = Clock::now();
    if (const int failed = BareCngHash(path)) return failed;
    const auto cngEnd = Clock::now();
    std::printf("RESULT seconds=%.4f transfer=%.4f proof=%.4f cng=%.4f cpu_transfer=%.4f server_transfer=%.4f "
                "cpu=%.4f server=%.4f peak=%llu path=%s\n",
                Seconds(start, end), Seconds(start, transferred), Seconds(transferred, end), Seconds(cngStart, cngEnd),
                atTransfer.process - before.process, atTransfer.server - before.server,
                after.process - before.process, after.server - before.server,
                static_cast<unsigned long long>(PeakWorkingSet()), path.c_str());
    return 0;
}

// The bare loop: one synchronous WinHTTP GET, 128 KiB reads, each written to
// the file as it arrives.
int RunBaseline(const std::string& url, const std::string& output, const std::string& serverStat,
                double clockTicks) {
    const CpuSample before = SampleCpu(serverStat, clockTicks);
    const platform::Uri uri = platform::Uri::ParseAbsolute(url);
    const auto start = Clock::now();
    HINTERNET session = WinHttpOpen(L"transfer-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return 10;
    HINTERNET connect = WinHttpConnect(session, platform::ToWide(uri.Host()).c_str(),
                                       static_cast<INTERNET_PORT>(uri.Port()), 0);
    if (!connect) return 11;
    HINTERNET request = WinHttpOpenRequest(connect, L"GET", platform::ToWide(uri.PathAndQuery()).c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!request) return 12;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        return 13;
    }
    HANDLE file = CreateFileW(platform::ToWide(output).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 14;
    std::vector<char> buffer(kReadSize);
    uint64_t total = 0;
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request, buffer.data(), kReadSize, &read)) return 15;
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(file, buffer.data(), read, &written, nullptr) || written != read) return 16;
        total += read;
    }
    CloseHandle(file);
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    const auto end = Clock::now();
    const CpuSample after = SampleCpu(serverStat, clockTicks);
    std::printf("RESULT seconds=%.4f cpu=%.4f server=%.4f bytes=%llu peak=%llu\n", Seconds(start, end),
                after.process - before.process, after.server - before.server, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(PeakWorkingSet()));
    return 0;
}

std::map<std::string, std::string> ParseResult(const std::string& line) {
    std::map<std::string, std::string> values;
    std::istringstream in(line.substr(std::string("RESULT ").size()));
    std::string pair;
    while (in >> pair) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos) values[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return values;
}

std::map<std::string, std::string> RunChild(const std::vector<std::string>& args) {
    test::ChildProcess child(platform::GetExecutablePath(), args);
    for (;;) {
        const std::optional<std::string> line = child.ReadLine(600000);
        if (!line) break;
        if (line->rfind("RESULT ", 0) == 0) {
            child.Wait();
            return ParseResult(*line);
        }
    }
    const std::optional<int> code = child.Wait();
    throw std::runtime_error("child " + args.front() + " failed with exit code " + std::to_string(code.value_or(-1)));
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Range(const std::vector<double>& values, const char* format) {
    char text[64];
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::snprintf(text, sizeof text, format, *lo, *hi);
    return text;
}

// Milliseconds of CPU per MiB.
double PerMiB(const std::map<std::string, std::string>& r, const char* key, double mib) {
    return std::stod(r.at(key)) * 1000 / mib;
}

// "median [min-max]" with one decimal.
std::string MedianRange(const std::vector<double>& values) {
    char median[32];
    std::snprintf(median, sizeof median, "%.1f ", Median(values));
    return median + Range(values, "[%.1f-%.1f]");
}

int RunParent(const std::string& work, const std::vector<int>& sizesMiB, int runs, const std::string& serverStat,
              double clockTicks) {
    platform::CreateDirectories(work);
    const std::map<std::string, std::string> idle = RunChild({"--idle"});
    // Under Wine even an idle process has a large working set; it is the floor.
    const double idlePeak = std::stod(idle.at("peak")) / kMiB;
    std::printf("idle child peak working set: %.1f MiB\n", idlePeak);
    const std::string ticks = std::to_string(clockTicks);

    for (int sizeMiB : sizesMiB) {
        const size_t size = static_cast<size_t>(sizeMiB) * 1024 * 1024;
        const double mib = size / kMiB;
        const std::string content = Content(size);
        const std::string digest = platform::ToLowerHex(platform::Sha256Of(content));
        test::TestHttpServer server;
        server.SetHandler([&content](const test::TestHttpRequest& request) {
            return test::ServeContent(request, content, "\"bench\"");
        });
        const std::string url = server.Url("/packages/sha256/" + digest);
        const std::string root = platform::CombinePath(work, "runtime-" + std::to_string(sizeMiB));
        const std::string baselineFile = platform::CombinePath(work, "baseline-" + std::to_string(sizeMiB) + ".bin");

        std::vector<double> engine, transfer, proof, cng, baseline, enginePeak, baselinePeak;
        // CPU in ms per MiB: the process, the wineserver and their sum.
        std::vector<double> baseCpu, baseServer, baseTotal, xferCpu, xferServer, xferTotal, callCpu, callServer;
        for (int run = 0; run < runs; ++run) {
            // Alternate the order so that neither kind always runs second.
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == (run % 2 == 0)) {
                    const auto r = RunChild({"--baseline", url, baselineFile, serverStat, ticks});
                    if (std::stoull(r.at("bytes")) != size) throw std::runtime_error("baseline got a short body");
                    baseline.push_back(mib / std::stod(r.at("seconds")));
                    baselinePeak.push_back(std::stod(r.at("peak")) / kMiB);
                    baseCpu.push_back(PerMiB(r, "cpu", mib));
                    baseServer.push_back(PerMiB(r, "server", mib));
                    baseTotal.push_back(baseCpu.back() + baseServer.back());
                } else {
                    const auto r =
                        RunChild({"--engine", url, digest, std::to_string(size), root, serverStat, ticks});
                    engine.push_back(mib / std::stod(r.at("seconds")));
                    transfer.push_back(mib / std::stod(r.at("transfer")));
                    proof.push_back(mib / std::stod(r.at("proof")));
                    cng.push_back(mib / std::stod(r.at("cng")));
                    enginePeak.push_back(std::stod(r.at("peak")) / kMiB);
                    xferCpu.push_back(PerMiB(r, "cpu_transfer", mib));
                    xferServer.push_back(PerMiB(r, "server_transfer", mib));
                    xferTotal.push_back(xferCpu.back() + xferServer.back());
                    callCpu.push_back(PerMiB(r, "cpu", mib));
                    callServer.push_back(PerMiB(r, "server", mib));
                    if (run == runs - 1) std::printf("package %d MiB: %s\n", sizeMiB, r.at("path").c_str());
                }
            }
            std::printf("  %d MiB run %d: baseline %.1f MiB/s (cpu %.1f + %.1f ms/MiB), engine %.1f MiB/s "
                        "(transfer %.1f MiB/s, cpu %.1f + %.1f ms/MiB; proof %.1f MiB/s), engine peak %.1f MiB\n",
                        sizeMiB, run + 1, baseline.back(), baseCpu.back(), baseServer.back(), engine.back(),
                        transfer.back(), xferCpu.back(), xferServer.back(), proof.back(), enginePeak.back());
            std::fflush(stdout);
        }
        platform::DeleteFileIfExists(baselineFile);
        std::printf("%d MiB, %d runs each (median, [min-max]); CPU in ms per MiB, process + wineserver:\n", sizeMiB,
                    runs);
        std::printf("  bare WinHTTP loop      %s MiB/s, cpu %s + %s = %s, peak working set %s MiB\n",
                    MedianRange(baseline).c_str(), MedianRange(baseCpu).c_str(),
                    MedianRange(baseServer).c_str(), MedianRange(baseTotal).c_str(),
                    MedianRange(baselinePeak).c_str());
        std::printf("  verified download      %s MiB/s, cpu %s + %s, peak working set %s MiB, %.1f MiB above idle\n",
                    MedianRange(engine).c_str(), MedianRange(callCpu).c_str(),
                    MedianRange(callServer).c_str(), MedianRange(enginePeak).c_str(),
                    Median(enginePeak) - idlePeak);
        std::printf("    its transfer         %s MiB/s, cpu %s + %s = %s\n", MedianRange(transfer).c_str(),
                    MedianRange(xferCpu).c_str(), MedianRange(xferServer).c_str(),
                    MedianRange(xferTotal).c_str());
        std::printf("    its proof (SHA-256)  %s MiB/s; a bare CNG hash of the file %s MiB/s\n",
                    MedianRange(proof).c_str(), MedianRange(cng).c_str());
        std::printf("  throughput ratio (verified / bare): %.3f whole call, %.3f transfer only; "
                    "CPU ratio of the transfer: %.3f\n",
                    Median(engine) / Median(baseline), Median(transfer) / Median(baseline),
                    Median(xferTotal) / Median(baseTotal));
        std::printf("SUMMARY size=%d ratio=%.3f transfer_ratio=%.3f cpu_ratio=%.3f engine_peak_mib=%.1f "
                    "engine_peak_above_idle_mib=%.1f proof_mibps=%.1f cng_mibps=%.1f\n",
                    sizeMiB, Median(engine) / Median(baseline), Median(transfer) / Median(baseline),
                    Median(xferTotal) / Median(baseTotal), Median(enginePeak), Median(enginePeak) - idlePeak,
                    Median(proof), Median(cng));
        std::fflush(stdout);
    }
    return 0;
}

std::vector<int> ParseSizes(const std::string& text) {
    std::vector<int> sizes;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) sizes.push_back(std::stoi(part));
    return sizes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::ToUtf8(argv[i]));
    try {
        if (args.size() == 7 && args[0] == "--engine") {
            return RunEngine(args[1], args[2], std::stoll(args[3]), args[4], args[5], std::stod(args[6]));
        }
        if (args.size() == 5 && args[0] == "--baseline") {
            return RunBaseline(args[1], args[2], args[3], std::stod(args[4]));
        }
        if (args.size() == 1 && args[0] == "--idle") {
            std::printf("RESULT peak=%llu\n", static_cast<unsigned long long>(PeakWorkingSet()));
            return 0;
        }
        std::string work;
        std::vector<int> sizes{64, 256};
        int runs = 3;
        std::string serverStat = "-";
        double clockTicks = 100;
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--work") work = args[i + 1];
            else if (args[i] == "--sizes") sizes = ParseSizes(args[i + 1]);
            else if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
            else if (args[i] == "--server-stat") serverStat = args[i + 1];
            else if (args[i] == "--clock-ticks") clockTicks = std::stod(args[i + 1]);
        }
        if (work.empty() || sizes.empty() || runs < 1 || clockTicks <= 0) {
            std::fputs("usage: transfer-bench --work <dir> [--sizes 64,256] [--runs 3] "
                       "[--server-stat <file> [--clock-ticks 100]]\n",
                       stderr);
            return 2;
        }
        return RunParent(platform::GetFullPath(work), sizes, runs, serverStat, clockTicks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer-bench: %s\n", e.what());
        return 1;
    }
}
