// The module packers of the Amiga and the PC through libancient: PowerPacker, XPK
// and its sub-formats, MMCMP, StoneCracker, Crunch-Mania, ICE and kin.
//
// libancient is run in a child process that has a few seconds of processor time:
// some damaged streams crash it or send it round for ever, and neither may take the
// program with it. The child hands back what it unpacked through a pipe, which
// is read within the budget.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ancient/ancient.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "unpack/inside.h"

namespace unpack {

namespace {

constexpr int SecondsAllowed = 10;

enum Answer : uint8_t { Done = 0, NotKnown = 1, Damaged = 2, BadChecksum = 3, TooLarge = 4 };

bool writeAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// In the child: unpacks and writes the answer, the packer's name and the bytes.
[[noreturn]] void unpackInChild(int fd, const uint8_t* data, size_t size, uint64_t limit) {
    rlimit cpu{SecondsAllowed, SecondsAllowed + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    uint8_t answer = Damaged;
    std::string kind;
    std::vector<uint8_t> bytes;
    try {
        if (!ancient::Decompressor::detect(data, size)) {
            answer = NotKnown;
        } else {
            ancient::Decompressor packed(data, size, true, true);
            kind = packed.getName();
            const std::optional<size_t> raw = packed.getRawSize();
            if (raw && *raw > limit) {
                answer = TooLarge;
            } else {
                bytes = packed.decompress(true);
                answer = bytes.size() > limit ? TooLarge : Done;
            }
        }
    } catch (const ancient::VerificationError&) {
        answer = BadChecksum;
    } catch (const ancient::InvalidFormatError&) {
        answer = NotKnown;
    } catch (...) {
        answer = Damaged;
    }
    if (answer != Done) bytes.clear();
    const uint32_t nameLength = static_cast<uint32_t>(kind.size());
    const uint64_t length = bytes.size();
    const bool ok = writeAll(fd, &answer, 1) && writeAll(fd, &nameLength, 4) &&
                    writeAll(fd, kind.data(), kind.size()) && writeAll(fd, &length, 8) &&
                    writeAll(fd, bytes.data(), bytes.size());
    _exit(ok ? 0 : 1);
}

// Reads exactly `size` bytes before the deadline; false on an early end or time out.
bool readAll(int fd, void* into, size_t size, std::chrono::steady_clock::time_point deadline) {
    uint8_t* p = static_cast<uint8_t*>(into);
    while (size > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The packer's name as libancient gives it ("PP: PowerPacker"), without its tag.
std::string plainName(const std::string& name) {
    const size_t colon = name.find(": ");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

void ReadWithAncient(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out) {
    out->kind = "packed file";
    int fds[2];
    if (pipe(fds) != 0) {
        out->error = "it cannot be unpacked: no pipe to the unpacker";
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        unpackInChild(fds[1], data, size, budget.bytesLeft);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        out->error = "it cannot be unpacked: no process for the unpacker";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SecondsAllowed + 2);
    uint8_t answer = Damaged;
    uint32_t nameLength = 0;
    uint64_t length = 0;
    bool heard = readAll(fds[0], &answer, 1, deadline) && readAll(fds[0], &nameLength, 4, deadline) && nameLength < 256;
    std::string kind(heard ? nameLength : 0, '\0');
    heard = heard && readAll(fds[0], kind.data(), kind.size(), deadline) && readAll(fds[0], &length, 8, deadline);
    Output file(budget);
    if (heard && answer == Done) {
        if (length > budget.bytesLeft || !file.reserve(static_cast<size_t>(length))) {
            budget.exceeded = true;
            heard = false;
        } else {
            std::vector<uint8_t> block(65536);
            for (uint64_t left = length; heard && left > 0;) {
                const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
                heard = readAll(fds[0], block.data(), n, deadline) && file.put(block.data(), n);
                left -= n;
            }
        }
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (!kind.empty()) out->kind = plainName(kind);
    if (budget.exceeded || (heard && answer == TooLarge)) {
        budget.exceeded = true;
        return;
    }
    if (!heard) {
        out->error = WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU
                         ? "it is damaged: unpacking it does not come to an end"
                         : "it is damaged: the unpacker gave up on it";
        return;
    }
    switch (answer) {
    case Done: out->files.push_back({WithoutPackedExtension(name), file.release()}); break;
    case NotKnown: out->error = "it is not packed in a way that can be read"; break;
    case BadChecksum: out->error = "it is damaged: its checksum does not match"; break;
    default: out->error = "it is damaged: it does not unpack"; break;
    }
}

}  // namespace unpack
