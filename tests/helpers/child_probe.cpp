// For the child-process tests: reports what it was given, as "key=value" lines: its arguments,
// working directory, open descriptors, whether it leads its own session, its parent and its
// environment. The report goes to standard output, or, when VELANTO_PROBE_REPORT names a file,
// into that file (written whole through a rename, so a reader never sees half of it).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    std::string report;
    for (int i = 0; i < argc; ++i) report += "arg=" + std::string(argv[i]) + "\n";
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) report += "cwd=" + std::string(cwd) + "\n";
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == std::to_string(own)) continue;
            report += "fd=" + name + "\n";
        }
        closedir(dir);
    }
    report += "session_leader=" + std::string(getsid(0) == getpid() ? "1" : "0") + "\n";
    report += "ppid=" + std::to_string(getppid()) + "\n";
    for (char** e = environ; *e; ++e) report += "env=" + std::string(*e) + "\n";

    const char* target = std::getenv("VELANTO_PROBE_REPORT");
    if (!target) {
        std::fputs(report.c_str(), stdout);
        return 0;
    }
    const std::string part = std::string(target) + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (!out) return 2;
    std::fputs(report.c_str(), out);
    std::fclose(out);
    return std::rename(part.c_str(), target) == 0 ? 0 : 2;
}
