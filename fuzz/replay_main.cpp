// Runs a fuzz target's entry over saved inputs without libFuzzer, so that every build (gcc,
// sanitizers) replays the committed corpora as a test: each seed, and each input that once broke
// a target, stays a regression test.
//
//   <target>_replay FILE_OR_DIRECTORY...
//
// Like libFuzzer's -timeout, an input that takes longer than INKWISE_REPLAY_SECONDS (10 by
// default, whole seconds) fails the run at once.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Runs on the thread the alarm interrupts: only async-signal-safe calls.
void OnAlarm(int) {
    static const char text[] = "replay: the input above took too long\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(1);
}

void Collect(const std::string& path, std::vector<std::string>* files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) Collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
    if (files.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    const char* limitText = getenv("INKWISE_REPLAY_SECONDS");
    const unsigned limit = limitText != nullptr ? static_cast<unsigned>(atoi(limitText)) : 10;
    signal(SIGALRM, OnAlarm);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), data.size());
        alarm(limit);
        // An invariant that fails aborts here, naming the input above.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        alarm(0);
    }
    fprintf(stderr, "replay: %zu inputs, all held\n", files.size());
    return 0;
}
