// The folder that senders are published in is used only when nobody but this
// user can change it: a shared folder that fails gives way to one under the
// home folder, a folder named outright is then not used at all, and a log
// line names the folder and says why.
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using RuntimeTestSupport::lists;
using RuntimeTestSupport::waitUntil;
namespace fs = std::filesystem;

namespace {

// A way to spoil the folder at `path`, and what the log must say about it.
struct BadFolder {
    // Passed to SCOPED_TRACE, so a failing check names the case that spoiled the folder.
    const char* what;
    // A fatal ASSERT inside `make` returns only from `make`, so the test goes on to publish even
    // when the folder could not be spoiled.
    void (*make)(const fs::path& path);
    // Expected word for word after "is not used: " in the log line; a mismatch in one character
    // fails the find.
    const char* reason;
};

// The folder is made with 0700 and then chmod'ed, because mkdir's mode is cut down by the umask
// while chmod sets the bits exactly, so 0777 really ends up as 0777.
void makeFolder(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Entries 2 and 3 are reused by the named-folder test, so new cases go after them or that test's
// indices must change.
const BadFolder badFolders[] = {
    {"a folder others may read", [](const fs::path& path) { makeFolder(path, 0755); }, "its mode is 0755, not 0700"},
    {"a folder others may write to", [](const fs::path& path) { makeFolder(path, 0777); },
     "its mode is 0777, not 0700"},
    {"a folder of another user",
     [](const fs::path& path) {
         makeFolder(path, 0700);
         // Changing the owner needs root, which is why SetUp skips the whole suite for other
         // users.
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
     },
     "it belongs to user 65534"},
    {"a link to a private folder",
     [](const fs::path& path) {
         // The link's target is itself private, so only the link makes the folder bad; the tests
         // check later that the target stays empty and then remove it.
         makeFolder(path.string() + "-target", 0700);
         fs::create_symlink(path.string() + "-target", path);
     },
     "it is a symbolic link"},
    {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; }, "it is not a folder"},
};

// The files in `path`, or none when it is no folder.
std::vector<std::string> filesIn(const fs::path& path) {
    std::vector<std::string> names;
    std::error_code error;
    // symlink_status does not follow links, so a link to a folder counts as no folder and yields
    // an empty list; with the error_code overload a missing path also yields an empty list instead
    // of throwing.
    if (fs::is_directory(fs::symlink_status(path, error)))
        for (const auto& item : fs::directory_iterator(path))
            names.push_back(item.path().filename().string());
    // Sorted so that comparisons do not depend on the order the directory listing returns.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A private runtime folder and home folder, and the variables that point at
// them; the sender folder is $XDG_RUNTIME_DIR/quorvane-ndi unless a test names one.
class RegistryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // This runs before `root` is set, so a skipped test leaves `root` empty and TearDown
        // removes nothing.
        if (::getuid() != 0)
            GTEST_SKIP() << "making a folder of another user needs root";
        char pattern[] = "/tmp/quorvane-folders-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(root / "runtime");
        fs::create_directory(root / "home");
        // Only variables that were set are saved; TearDown unsets all three and restores just
        // these, so a variable that was absent before stays absent.
        for (const char* name : {"QUORVANE_NDI_DIR", "XDG_RUNTIME_DIR", "HOME"})
            if (const char* value = std::getenv(name))
                saved.emplace_back(name, value);
        // Without an outright folder the library falls back to $XDG_RUNTIME_DIR/quorvane-ndi,
        // which is the case these tests spoil.
        unsetenv("QUORVANE_NDI_DIR");
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"QUORVANE_NDI_DIR", "XDG_RUNTIME_DIR", "HOME"})
            unsetenv(name);
        for (const auto& [name, value] : saved)
            setenv(name.c_str(), value.c_str(), 1);
        if (!root.empty())
            fs::remove_all(root);
    }

    fs::path sharedFolder() const { return root / "runtime" / "quorvane-ndi"; }
    fs::path homeFolder() const { return root / "home" / ".cache" / "quorvane-ndi"; }

    // Publishes a sender, lists it with a finder and says what the log said;
    // nothing when the sender could not be made.
    std::optional<std::string> publishAndFind(const char* stream) {
        // Captured before the sender is made so the folder's log line is caught; GetCapturedStderr
        // below runs on every path because only non-fatal EXPECTs come between them.
        testing::internal::CaptureStderr();
        NDIlib_send_create_t settings{stream, nullptr, true, false};
        NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, nullptr);
        NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr, nullptr);
        // The finder looks for the uppercased host name followed by the stream in parentheses,
        // e.g. "BOX (Fallback 0)", polling for up to three seconds.
        const bool found =
            sender &&
            waitUntil([&] { return lists(finder, RuntimeTestSupport::hostName() + " (" + stream + ")"); }, 3s);
        EXPECT_TRUE(!sender || found) << "a sender that was made is found by a finder of the same user";
        // The folders are examined now, while the sender is published.
        published = filesIn(homeFolder());
        NDIlib_find_destroy(finder);
        if (sender)
            NDIlib_send_destroy(sender);
        std::string log = testing::internal::GetCapturedStderr();
        // An empty result means the sender could not be made; the captured log is dropped in that
        // case.
        return sender ? std::optional(log) : std::nullopt;
    }

    fs::path root;
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> published; // in the home folder, while the sender was up
};

TEST_F(RegistryFolder, aSpoiledSharedFolderIsLeftAloneAndTheHomeFolderStandsIn) {
    // Each round publishes under a new name ("Fallback 0", "Fallback 1", …), so a leftover from an
    // earlier round cannot satisfy the finder.
    int index = 0;
    for (const BadFolder& bad : badFolders) {
        SCOPED_TRACE(bad.what);
        bad.make(sharedFolder());
        const std::string stream = "Fallback " + std::to_string(index++);
        const std::optional<std::string> log = publishAndFind(stream.c_str());
        ASSERT_TRUE(log.has_value());
        EXPECT_NE(log->find("the sender folder " + sharedFolder().string() + " is not used: " + bad.reason +
                            "; using " + homeFolder().string() + " instead"),
                  std::string::npos)
            << *log;
        // The home folder is kept across rounds, so two files here also shows that the previous
        // round's sender left nothing behind.
        EXPECT_EQ(published.size(), 2u) << "the sender's entry and socket";
        EXPECT_EQ(filesIn(sharedFolder()), std::vector<std::string>());
        // Only the link case makes "-target"; for the other cases the path does not exist and
        // filesIn gives an empty list.
        EXPECT_EQ(filesIn(sharedFolder().string() + "-target"), std::vector<std::string>());
        struct stat info {};
        // lstat, so a link standing in for the home folder would not report its target's mode; the
        // mask keeps all twelve permission bits, including setuid, setgid and sticky.
        ASSERT_EQ(::lstat(homeFolder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // Clearing both the spoiled entry and any link target lets the next case's `make` start
        // from nothing.
        fs::remove(sharedFolder());
        fs::remove_all(sharedFolder().string() + "-target");
    }
}

TEST_F(RegistryFolder, aFolderNamedOutrightIsUsedOnlyWhenNobodyElseMayWriteToIt) {
    const fs::path named = root / "named";
    setenv("QUORVANE_NDI_DIR", named.c_str(), 1);
    // Mode 0755 is refused for the shared folder but accepted here, since others may only read it.
    makeFolder(named, 0755);
    std::optional<std::string> log = publishAndFind("Named");
    ASSERT_TRUE(log.has_value()) << "a folder others may only read is fine when named outright";
    EXPECT_EQ(log->find("is not used"), std::string::npos) << *log;
    // Removed so each refused case below can create `named` afresh.
    fs::remove_all(named);

    // The mode cases give a different reason than for the shared folder; a group-writable 0770
    // folder is refused as well.
    const BadFolder refused[] = {
        {"a folder others may write to", [](const fs::path& path) { makeFolder(path, 0777); },
         "other users may write to it (mode 0777)"},
        badFolders[2],
        badFolders[3],
        {"a folder its group may write to", [](const fs::path& path) { makeFolder(path, 0770); },
         "other users may write to it (mode 0770)"},
    };
    for (const BadFolder& bad : refused) {
        SCOPED_TRACE(bad.what);
        bad.make(named);
        testing::internal::CaptureStderr();
        NDIlib_send_create_t settings{"Refused", nullptr, true, false};
        // Refusal shows as a null sender rather than as a fallback.
        EXPECT_EQ(NDIlib_send_create_v2(&settings, nullptr), nullptr);
        NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr, nullptr);
        EXPECT_TRUE(RuntimeTestSupport::sourceNames(finder).empty());
        NDIlib_find_destroy(finder);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find("the sender folder " + named.string() + " (QUORVANE_NDI_DIR) is not used: " + bad.reason +
                            "; no senders are published or found"),
                  std::string::npos)
            << text;
        EXPECT_EQ(filesIn(named), std::vector<std::string>());
        EXPECT_EQ(filesIn(named.string() + "-target"), std::vector<std::string>());
        // SetUp gives each test a fresh, empty home, so any home folder here would have been made
        // by this test's refused sender.
        EXPECT_FALSE(fs::exists(homeFolder())) << "a folder named outright has no stand-in";
        fs::remove(named);
        fs::remove_all(named.string() + "-target");
    }
}

TEST_F(RegistryFolder, withoutARuntimeFolderTheSharedFolderIsPrivateUnderTmp) {
    unsetenv("XDG_RUNTIME_DIR");
    // The folder's name carries the uid; since the suite runs as root this is /tmp/quorvane-ndi-0.
    const std::string shared = "/tmp/quorvane-ndi-" + std::to_string(::getuid());
    NDIlib_send_create_t settings{"Under Tmp", nullptr, true, false};
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, nullptr);
    ASSERT_NE(sender, nullptr);
    struct stat info {};
    ASSERT_EQ(::lstat(shared.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const std::string pid = std::to_string(::getpid());
    // Only names starting with "<pid>-" are counted, so entries that other processes left in the
    // shared /tmp folder do not disturb the count.
    auto ours = [&] {
        size_t count = 0;
        for (const std::string& name : filesIn(shared))
            count += name.starts_with(pid + "-");
        return count;
    };
    EXPECT_EQ(ours(), 2u) << "the sender's entry and socket";
    NDIlib_send_destroy(sender);
    EXPECT_EQ(ours(), 0u) << "a destroyed sender leaves nothing behind";
}
