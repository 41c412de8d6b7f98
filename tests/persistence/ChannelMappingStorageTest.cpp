/*
 * Exercises ChannelMappingStorage's read, write, moveAside and default-path functions against real
 * files in a scratch directory. The fixture makes a temporary directory the current directory and
 * installs a Qt message handler that appends every log message to a shared, mutex-guarded vector,
 * so tests can assert what was logged. TearDown restores the previous handler and directory.
 * routing() builds documents of a chosen size, and putFile and fileContents write or read raw
 * bytes around the storage calls. A derived fixture mounts a small tmpfs to cause real full-disk
 * and read-only failures, and skips its tests where mounting is refused.
 */
#include "persistence/ChannelMappingStorage.h"

#include "persistence/ChannelMappingDocument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using Status = ChannelMappingStorage::ReadResult::Status;

namespace {

// One captured Qt message, keeping its severity and its text converted to std::string.
struct LogLine {
    QtMsgType type;
    std::string text;
};

// Guards logLines because the handler runs on whichever thread logs; the default-path test calls
// storage from four threads at once.
std::mutex logMutex;
std::vector<LogLine> logLines;

// Installed by SetUp; the message context is ignored and only type and text are kept.
void captureLog(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::lock_guard lock(logMutex);
    logLines.push_back({type, message.toStdString()});
}

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros return from the function and
// so only compile in a void function.
QByteArray fileContents(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << utf8(path);
    return file.readAll();
}

// Being void, it can use ASSERT; a failed assertion returns from this helper only, and the calling
// test goes on.
void putFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << utf8(path);
    ASSERT_EQ(file.write(contents), contents.size());
}

// Gives each of `senders` senders `channels` identical mappings and a zero delay, so the
// serialized size grows with senders times channels: routing(20, 64) holds 1280 mappings.
ChannelMappingDocument routing(int senders, uint32_t channels) {
    ChannelMappingDocument document;
    for (int i = 0; i < senders; ++i) {
        const std::string name = "Sender " + std::to_string(i);
        document.senders.push_back(
            {name, std::vector<ChannelMapping>(channels, {3, "SOME-HOST (Some Stream " + name + ")"}), "CAMERA"});
        document.delays.push_back({name, 0});
    }
    return document;
}

// A scratch directory that is also the current directory; the current
// directory and the log handler are given back afterwards.
class ChannelMappingStorageTest : public testing::Test {
protected:
    // The canonical path has symlinks resolved, so comparisons with QDir::currentPath() and with
    // paths inside log text match exactly. Clearing logLines before installing the handler drops
    // anything left by an earlier test.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = QDir(dir.path()).canonicalPath();
        ASSERT_TRUE(QDir::setCurrent(root));
        logLines.clear();
        previousHandler = qInstallMessageHandler(captureLog);
    }

    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        QDir::setCurrent(previousCurrent);
    }

    // Absolute UTF-8 path under the scratch root, in the std::string form the storage functions
    // take.
    std::string path(const QString& relative) const { return utf8(root + u'/' + relative); }

    std::vector<LogLine> logged() const {
        const std::lock_guard lock(logMutex);
        return logLines;
    }

    // Initialised when the fixture is constructed, before SetUp changes the current directory, so
    // TearDown can return to it.
    const QString previousCurrent = QDir::currentPath();
    QTemporaryDir dir;
    QString root;
    QtMessageHandler previousHandler = nullptr;
};

TEST_F(ChannelMappingStorageTest, writtenFileReplacesTheOldOneAndReadsBackFromANewNestedDirectory) {
    const std::string file = path("a/b/c/routing.zelkac");
    const std::string first = routing(1, 2).serialize();
    const std::string second = routing(3, 4).serialize();

    EXPECT_EQ(ChannelMappingStorage::write(file, first), "");
    EXPECT_EQ(QDir::currentPath(), root) << "the process's current directory is left alone";
    EXPECT_EQ(ChannelMappingStorage::write(file, second), "");

    const auto read = ChannelMappingStorage::read(file);
    EXPECT_EQ(read.status, Status::Read);
    EXPECT_EQ(read.text, second);
    // Hidden entries are listed too, so any extra file beside the target, dot-named or not, makes
    // this fail.
    EXPECT_THAT(QDir(root + "/a/b/c").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                ElementsAre("routing.zelkac"));
    EXPECT_TRUE(logged().empty());
}

TEST_F(ChannelMappingStorageTest, pathsWithoutSlashOrRelativeAreResolvedAgainstTheCurrentDirectory) {
    const std::string text = routing(1, 1).serialize();
    EXPECT_EQ(ChannelMappingStorage::write("plain.zelkac", text), "");
    EXPECT_EQ(fileContents(root + "/plain.zelkac").toStdString(), text);
    EXPECT_EQ(ChannelMappingStorage::read("plain.zelkac").text, text);

    // Each use resolves the path anew against the same current directory.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ChannelMappingStorage::write("sub/relative.zelkac", text), "");
        EXPECT_EQ(ChannelMappingStorage::read("sub/relative.zelkac").text, text);
    }
    EXPECT_EQ(QDir::currentPath(), root);
    EXPECT_EQ(fileContents(root + "/sub/relative.zelkac").toStdString(), text);
    // If the second round had resolved "sub/..." against a directory changed by the first, sub/sub
    // would exist.
    EXPECT_FALSE(QDir(root + "/sub/sub").exists());
}

TEST_F(ChannelMappingStorageTest, readTellsMissingEmptyAndUnreadableFilesApart) {
    putFile(root + "/empty.zelkac", {});
    ASSERT_TRUE(QDir(root).mkdir("folder.zelkac"));
    {
        QFile huge(root + "/huge.zelkac");
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // Resizing makes the file one byte over the limit without writing that many bytes.
        ASSERT_TRUE(huge.resize(static_cast<qint64>(ChannelMappingDocument::kMaxTextBytes) + 1)); // sparse
    }
    const struct {
        const char* file;
        Status status;
        const char* error;
    } cases[] = {
        {"missing.zelkac", Status::Missing, ""},
        {"empty.zelkac", Status::Read, ""},
        {"folder.zelkac", Status::Unreadable, "is not a regular file"},
        {"huge.zelkac", Status::Unreadable, "is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        const auto read = ChannelMappingStorage::read(path(c.file));
        EXPECT_EQ(read.status, c.status) << c.file;
        // Text is empty in every case, the empty file included, so only status tells an empty file
        // from a missing one.
        EXPECT_EQ(read.text, "") << c.file;
        EXPECT_THAT(read.error, HasSubstr(c.error)) << c.file;
    }
    EXPECT_TRUE(logged().empty());
}

// The same directory failure is logged as critical by read, while write returns it as its error
// string without logging.
TEST_F(ChannelMappingStorageTest, directoryThatCannotBeCreatedIsLoggedForLoadsOnlyAndChangesNothing) {
    putFile(root + "/blocker", "a file where a directory is needed");
    const std::string file = path("blocker/sub/routing.zelkac");

    const auto read = ChannelMappingStorage::read(file);
    EXPECT_EQ(read.status, Status::DirectoryFailed);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, QtCriticalMsg);
    EXPECT_EQ(lines[0].text, "Cannot create path \"" + utf8(root) + "/blocker/sub\"");

    EXPECT_EQ(ChannelMappingStorage::write(file, "{}"), "Cannot create path \"" + utf8(root) + "/blocker/sub\"");
    EXPECT_EQ(logged().size(), 1u) << "saves stay silent";
    EXPECT_EQ(QDir::currentPath(), root);
}

// Mounts a 64 KiB tmpfs so that a full disk and a read-only file system can be
// made for real (as root no permission bits stop a write).
class SmallFileSystemTest : public ChannelMappingStorageTest {
protected:
    // The base SetUp runs first so root exists. If the mount fails, GTEST_SKIP skips the test
    // body; TearDown still runs but sees mounted false.
    void SetUp() override {
        ChannelMappingStorageTest::SetUp();
        mountPoint = root + "/small";
        ASSERT_TRUE(QDir(root).mkdir("small"));
        if (mount("tmpfs", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted = true;
    }

    // MNT_DETACH detaches the mount even if it is still busy; the base TearDown has already left
    // the mount point as the current directory.
    void TearDown() override {
        ChannelMappingStorageTest::TearDown();
        if (mounted) {
            umount2(mountPoint.toLocal8Bit().constData(), MNT_DETACH);
        }
    }

    // Remounts in place, so the existing file stays readable while every write is refused.
    void makeReadOnly() {
        ASSERT_EQ(mount(nullptr, mountPoint.toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }

    QString mountPoint;
    bool mounted = false;
};

TEST_F(SmallFileSystemTest, failedWriteLeavesThePreviousFileIntact) {
    const std::string file = utf8(mountPoint) + "/routing.zelkac";
    const std::string old = routing(1, 2).serialize();
    ASSERT_EQ(ChannelMappingStorage::write(file, old), "");
    const auto onlyTheOldFileIsThere = [&] {
        EXPECT_TRUE(ChannelMappingStorage::read(file).text == old) << "the old file changed";
        EXPECT_THAT(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                    ElementsAre("routing.zelkac"));
    };

    // Larger than the whole 64 KiB file system, so this write must fail partway through.
    const std::string tooLarge = routing(20, 64).serialize();
    ASSERT_GT(tooLarge.size(), 64u * 1024u);
    EXPECT_THAT(ChannelMappingStorage::write(file, tooLarge), StartsWith("Cannot write"));
    onlyTheOldFileIsThere();

    // A small document that fits Qt's write buffer fails only when it is flushed.
    {
        // Writes and flushes 4 KiB chunks until either call fails, leaving the file system full.
        QFile filler(mountPoint + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray chunk(4096, 'x');
        while (filler.write(chunk) > 0 && filler.flush()) {
        }
    }
    EXPECT_THAT(ChannelMappingStorage::write(file, routing(1, 3).serialize()), StartsWith("Cannot write"));
    EXPECT_TRUE(ChannelMappingStorage::read(file).text == old) << "a full disk emptied the file";
    // Freed before the remount so the next failure comes from the read-only mount, not from lack
    // of space.
    ASSERT_TRUE(QFile::remove(mountPoint + "/filler"));

    makeReadOnly();
    // The error mentions opening "for writing", so here the failure comes at opening rather than
    // at writing.
    EXPECT_THAT(ChannelMappingStorage::write(file, routing(2, 2).serialize()), HasSubstr("for writing"));
    onlyTheOldFileIsThere();
}

TEST_F(ChannelMappingStorageTest, unparsableFileIsMovedAsideNextToItAndTheLogSaysWhere) {
    const std::string file = path("sendersChannelMappings.zelkac");
    std::vector<std::string> movedTo;
    // Invalid JSON and valid JSON of the wrong shape are both moved aside. Each round recreates
    // the file at the same name, so the two targets must differ.
    for (const QByteArray& contents : {QByteArray("{ not json"), QByteArray("[1]")}) {
        putFile(QString::fromStdString(file), contents);
        const auto moved = ChannelMappingStorage::moveAside(file);
        ASSERT_TRUE(moved.has_value());
        EXPECT_THAT(*moved, StartsWith(file + ".unreadable-"));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(file)));
        EXPECT_EQ(fileContents(QString::fromStdString(*moved)), contents);
        movedTo.push_back(*moved);
    }
    EXPECT_NE(movedTo[0], movedTo[1]) << "an earlier moved file is never overwritten";

    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].type, QtWarningMsg);
    EXPECT_THAT(lines[1].text, HasSubstr("\"" + movedTo[1] + "\""));

    // The file was moved by the last round and not recreated, so there is nothing to move; this
    // third call adds a critical line to the two warnings.
    EXPECT_FALSE(ChannelMappingStorage::moveAside(file).has_value());
    ASSERT_EQ(logged().size(), 3u);
    EXPECT_EQ(logged()[2].type, QtCriticalMsg);
}

TEST_F(ChannelMappingStorageTest, defaultFileLivesInTheUsersApplicationDataFolder) {
    // Points the XDG data location under the scratch root, so the default path is predictable and
    // nothing is created in the real home directory.
    ASSERT_TRUE(qputenv("XDG_DATA_HOME", root.toLocal8Bit()));
    const std::string expected = utf8(root) + "/Morvith/Quorvane/sendersChannelMappings.zelkac";

    // Callable from any thread; the application's names are set on the way.
    std::vector<std::string> paths(4);
    std::vector<std::thread> threads;
    for (auto& result : paths) {
        // Each thread writes only its own element of paths, and all are joined before it is read,
        // so no lock is needed.
        threads.emplace_back([&result] { result = ChannelMappingStorage::defaultChannelMappingsPath(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(paths, testing::Each(expected));
    EXPECT_EQ(QCoreApplication::organizationName(), "Morvith");
    EXPECT_EQ(QCoreApplication::applicationName(), "Quorvane");
    EXPECT_FALSE(QDir(root + "/Morvith").exists()) << "computing the path creates nothing";

    // Checks the default path, which the write below fills at the same expected location.
    EXPECT_FALSE(ChannelMappingStorage::channelMappingsFileExists());
    ASSERT_EQ(ChannelMappingStorage::write(expected, ChannelMappingDocument{}.serialize()), "");
    EXPECT_TRUE(ChannelMappingStorage::channelMappingsFileExists());
}

} // namespace
