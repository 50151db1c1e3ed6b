// Folders packed with the system's zip and unpacked with unzip, checked against Python's zipfile
// (another reader and writer of the format). Paths carry blanks, shell characters and a leading
// "-": they must reach the programs as plain arguments.
#include "File.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// SetUp moves into the scratch root, so bare names such as "-starts-with-dash" are passed to zip
// and unzip as relative paths.
class ZipFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkwise-zip-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        ASSERT_EQ(0, chdir(root_.c_str())) << "relative paths below are relative to the scratch root";
    }
    void TearDown() override {
        // The fixture leaves the scratch root before deleting it.
        if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
        toolkit::File::delete_file(root_.c_str());
    }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs /usr/bin/python3 with a script and arguments; its standard output.
    static std::string Python(const std::string& script, const std::string& a, const std::string& b) {
        // The script sits inside single quotes, so it must not contain one; the Python strings use
        // \" instead. The two arguments travel in the environment variables ZA and ZB, quoted
        // "$ZA" and "$ZB", so the shell substitutes them without parsing their contents.
        const std::string command = "/usr/bin/python3 -c '" + script + "' \"$ZA\" \"$ZB\"";
        setenv("ZA", a.c_str(), 1);
        setenv("ZB", b.c_str(), 1);
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        // A nonzero exit of python3 is recorded as a failure, but its output is still returned.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed: " << out;
        return out;
    }
    std::string root_;
};

// One name is full of shell syntax; the other starts with '-', which a program could take for an
// option.
const char* const kFolders[] = {"my signatures $(touch pwned); `id` 'q' \"d\" & *", "-starts-with-dash"};

TEST_F(ZipFolder, PacksFoldersWhoseNamesHoldBlanksAndShellCharacters) {
    for (const char* folder : kFolders) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(0, mkdir(folder, 0700));
        Write(std::string(folder) + "/page one.txt", "first page\n");
        ASSERT_EQ(0, mkdir((std::string(folder) + "/sub dir").c_str(), 0700));
        // The length 6 keeps the NUL and the other control bytes that a C string would cut off.
        Write(std::string(folder) + "/sub dir/x;y.bin", std::string("\0\1\2zip", 6));
        const std::string archive = std::string(folder) + ".zip";

        ASSERT_EQ(0, KDZipFolder(folder, archive.c_str(), 6));

        // Every file, under its folder's name, with its bytes.
        const std::string listing = Python(
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "for n in sorted(x for x in z.namelist() if not x.endswith(\"/\")):\n"
            "    print(n, z.read(n).hex())\n",
            archive, "");
        // Each line is a member name followed by the hex of the bytes written above. The names
        // start with the folder, so the archive holds the folder itself and not only its contents.
        EXPECT_EQ(
            std::string(folder) + "/page one.txt 666972737420706167650a\n" + folder + "/sub dir/x;y.bin 0001027a6970\n",
            listing);
    }
    // Had a shell run the $(touch pwned) inside a name, a file named pwned would now exist in the
    // scratch root.
    EXPECT_NE(0, access("pwned", F_OK)) << "a shell ran a part of the name";
}

TEST_F(ZipFolder, UnpacksAnotherWritersArchiveIntoAFolderWithShellCharacters) {
    // Python writes the archive, so unzip is tested on an archive that the zip program did not
    // write.
    Python(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
        "    z.writestr(\"in side/a b.txt\", \"hello\")\n",
        "-made by python.zip", "");
    const std::string target = "-out $(touch pwned) dir";
    ASSERT_EQ(0, KDUnZipToFolder("-made by python.zip", target.c_str()));
    EXPECT_EQ("hello", Read(target + "/in side/a b.txt"));
    EXPECT_NE(0, access("pwned", F_OK));
}

TEST_F(ZipFolder, AMissingFolderIsZipsOwnError) {
    // zip's status 12: "nothing to do"; no archive is left behind.
    EXPECT_EQ(12, KDZipFolder("no such folder", "out.zip", 6));
    // A failed run leaves no partial archive behind.
    EXPECT_NE(0, access("out.zip", F_OK));
}

}  // namespace
