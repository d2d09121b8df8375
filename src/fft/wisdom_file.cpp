/*
 * Keeps FFTW's planning results as text on disk, so that a later process can plan from them.
 * wisdom_path builds a name from the environment and the machine, and read_wisdom and write_wisdom
 * take that name back. An empty path makes both do nothing, so callers need not test for a missing
 * cache directory. I/O failures are not reported: a read gives empty text, a write leaves the
 * earlier file in place.
 */
#include "wisdom_file.hpp"

#include <fcntl.h>
#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace tavi::detail {
namespace {

// Wisdom names FFTW's solvers, some of which need instructions another
// processor may lack: one file per FFTW version and processor model.
std::string machine_tag() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model, flags;
    // Stops at the first processor's entries; where the file cannot be opened both strings stay
    // empty and the tag differs by FFTW version only.
    while (std::getline(cpuinfo, line) && (model.empty() || flags.empty())) {
        if (model.empty() && line.rfind("model name", 0) == 0) model = line;
        if (flags.empty() && line.rfind("flags", 0) == 0) flags = line;
    }
    std::string version = fftw_version;
    for (char& c : version) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.';
        if (!plain) c = '-';
    }
    std::ostringstream tag;
    tag << version << '-' << std::hex << std::hash<std::string>()(model + '\n' + flags);
    return tag.str();
}

bool make_directory(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The largest file worth reading: wisdom for thousands of lengths is a few
// megabytes.
constexpr std::streamoff kMaxWisdomBytes = std::streamoff{16} << 20;

}  // namespace

std::string wisdom_path(const std::string& prefix) {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.cache";
    } else {
        return {};
    }
    return base + "/tavi/" + prefix + "-wisdom-" + machine_tag();
}

std::string read_wisdom(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    const std::streamoff size = file.tellg();
    // tellg gives -1 on failure, which this test refuses together with an empty file.
    if (size <= 0 || size > kMaxWisdomBytes) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    file.seekg(0);
    if (!file.read(text.data(), size)) return {};
    return text;
}

void write_wisdom(const std::string& path, const std::string& text) {
    if (path.empty() || text.empty()) return;
    const std::size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    // mkdir makes one level at a time: for /home/u/.cache/tavi/x first /home/u/.cache, then its
    // tavi; anything above must exist.
    if (!make_directory(dir.substr(0, dir.rfind('/'))) || !make_directory(dir)) return;
    // The temporary file shares the target's directory because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that a crash cannot leave the final name on partly stored data.
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    // close comes first so that it runs even after a failed write, which then skips the rename.
    if (::close(fd) != 0 || !complete || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
    }
}

}  // namespace tavi::detail
