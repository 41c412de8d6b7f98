// The guard's keys and its hold on the segment, within one process.
#include "app/SingleInstanceGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Filled by keepMessage while a GuardEnvironment test runs; SetUp clears it, so each test sees
// only what its own guards logged.
QStringList messages;

// Installed as the Qt message handler, so every logged text lands in messages instead of on
// standard error; the message type and context are dropped.
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    messages.append(text);
}

// Points TMPDIR and HOME at private folders for the test's guards, keeps
// what the guards log, and puts everything back afterwards.
class GuardEnvironment : public ::testing::Test {
protected:
    // The variables are saved before they are overwritten, so TearDown can restore them, and the
    // handler goes in last, after the list is cleared.
    void SetUp() override {
        ASSERT_TRUE(temporary.isValid());
        ASSERT_TRUE(home.isValid());
        // XDG_RUNTIME_DIR is saved though SetUp leaves it alone, because several tests set or
        // unset it themselves.
        for (const char* name : {"TMPDIR", "HOME", "XDG_RUNTIME_DIR"})
            saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        qputenv("HOME", QFile::encodeName(home.path()));
        // Tests change the working directory to show that keys do not depend on it; TearDown puts
        // it back.
        startDirectory = QDir::currentPath();
        messages.clear();
        previousHandler = qInstallMessageHandler(keepMessage);
    }
    // Undoes SetUp: handler, then working directory, then each variable; a variable that was unset
    // before the test is unset again rather than set to an empty value.
    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        QDir::setCurrent(startDirectory);
        for (const Saved& variable : saved) {
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }

    // Where the keys go while the temporary folder's own may be used.
    QString sharedFolder() const { return temporary.path() + QStringLiteral("/quorvane-%1").arg(::getuid()); }
    // Where they go when it may not.
    QString ownFolder() const { return home.path() + QStringLiteral("/.cache/quorvane-instance"); }

    // One variable's state before the test; set tells an empty value apart from an absent one.
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    QList<Saved> saved;
    QTemporaryDir temporary;
    QTemporaryDir home;
    // A second working directory, for guards started somewhere other than the first one.
    QTemporaryDir elsewhere;
    QString startDirectory;
    QtMessageHandler previousHandler = nullptr;
};

// A way to spoil the folder at `path`, and the reason the guard must give.
struct BadFolder {
    const char* what;
    // Creates the spoiled entry at the path and returns false when it could not, which the tests
    // turn into a failed assertion.
    bool (*make)(const QString& path);
    const char* reason;
};

// Creates the folder private, then sets the wanted mode with chmod, so the process umask cannot
// change the mode the test expects.
bool makeFolder(const QString& path, mode_t mode) {
    const QByteArray encoded = QFile::encodeName(path);
    return ::mkdir(encoded.constData(), 0700) == 0 && ::chmod(encoded.constData(), mode) == 0;
}

// Tests also index this table directly: entry 0 is the folder others may read and entry 2 is the
// link.
const BadFolder badFolders[] = {
    {"a folder others may read", [](const QString& path) { return makeFolder(path, 0755); },
     "its mode is 0755, not 0700"},
    {"a folder of another user",
     [](const QString& path) {
         // Giving the folder to another uid only works for root, which is why the test skips this
         // entry for other users.
         return makeFolder(path, 0700) && ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
     },
     "it belongs to user 65534"},
    {"a link to a private folder",
     [](const QString& path) { return makeFolder(path + "-target", 0700) && QFile::link(path + "-target", path); },
     "it is a symbolic link"},
    {"a file",
     [](const QString& path) {
         QFile file(path);
         return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
     },
     "it is not a folder"},
};

// Fixed expected digests pin the derivation; the key file names checked in the other tests are
// these same two values.
TEST(SingleInstanceGuardKeys, areSha1DigestsOfTheFixedKeyAndSalt) {
    EXPECT_EQ(
        SingleInstanceGuard::deriveKey(QStringLiteral("some_random_key"), QStringLiteral("_sharedmemQuorvaneKey")),
        QStringLiteral("2a67f15b0fd88e1ff3142e1e2d0d64c9d7845dc6"));
    EXPECT_EQ(SingleInstanceGuard::deriveKey(QStringLiteral("some_random_key"), QStringLiteral("_memLockQuorvaneKey")),
              QStringLiteral("a5e0d5b089d03af6e76c29c5ccdd907480505026"));
    // UTF-8 bytes of both parts, joined.
    EXPECT_EQ(SingleInstanceGuard::deriveKey(QStringLiteral("k\u00e9y"), QStringLiteral("")),
              SingleInstanceGuard::deriveKey(QStringLiteral("k"), QStringLiteral("\u00e9y")));
}

// here is built in the start directory and there after the move to elsewhere; both must give the
// same absolute paths under sharedFolder.
TEST_F(GuardEnvironment, keysAreTheSameAbsolutePathsFromAnyWorkingDirectory) {
    SingleInstanceGuard here;
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    SingleInstanceGuard there;
    for (const SingleInstanceGuard* guard : {&here, &there}) {
        EXPECT_EQ(guard->sharedMemoryKey(), sharedFolder() + "/2a67f15b0fd88e1ff3142e1e2d0d64c9d7845dc6");
        EXPECT_EQ(guard->semaphoreKey(), sharedFolder() + "/a5e0d5b089d03af6e76c29c5ccdd907480505026");
    }
}

// A start from a desktop session and one from a shell without its runtime
// folder are starts of the same user.
TEST_F(GuardEnvironment, startsWithAndWithoutARuntimeFolderFindEachOther) {
    QTemporaryDir runtime;
    // The runtime folder is set only for the first guard; equal keys from the guard without it
    // show the key folder does not come from it.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    SingleInstanceGuard withRuntimeFolder;
    ASSERT_TRUE(withRuntimeFolder.tryToRun());
    qunsetenv("XDG_RUNTIME_DIR");
    SingleInstanceGuard without;
    EXPECT_EQ(without.sharedMemoryKey(), withRuntimeFolder.sharedMemoryKey());
    EXPECT_TRUE(without.isAnotherRunning());
    EXPECT_FALSE(without.tryToRun());
    // After the release, the guard without a runtime folder takes over, and one with it set again
    // sees that holder, so the match works both ways.
    withRuntimeFolder.release();
    ASSERT_TRUE(without.tryToRun());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    SingleInstanceGuard withAgain;
    EXPECT_TRUE(withAgain.isAnotherRunning());
    EXPECT_FALSE(withAgain.tryToRun());
}

TEST_F(GuardEnvironment, aSecondGuardStepsBackUntilTheFirstReleases) {
    SingleInstanceGuard first;
    ASSERT_TRUE(first.tryToRun());
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    SingleInstanceGuard second;
    EXPECT_TRUE(second.isAnotherRunning());
    EXPECT_FALSE(second.tryToRun());
    // The holder is not told that another runs, so a guard never stops itself over its own
    // segment.
    EXPECT_FALSE(first.isAnotherRunning()) << "a guard that holds the segment is not another instance";

    first.release();
    EXPECT_FALSE(QFileInfo::exists(first.sharedMemoryKey())) << "the last detach removes the segment";
    SingleInstanceGuard third;
    EXPECT_TRUE(third.tryToRun());
}

// ftok() keeps only a few bits of the key file's inode, so a segment that is
// not an instance of ours can answer to our key; it must not stop the start.
TEST_F(GuardEnvironment, aSegmentThatIsNotOursAtTheKeyDoesNotCountAsAnInstance) {
    struct Stranger {
        const char* what;
        quint64 word;
    };
    // The upper half of the word holds this tag; the strangers combine it, or leave it out, with a
    // low half that stands where a process id would.
    const quint64 mark = quint64(0x5152564e) << 32;
    const Stranger strangers[] = {
        {"another program's segment", 0},
        {"our mark with a holder that has gone", mark | 0x7ffffffe},
        {"a live process id without our mark", quint64(::getpid())},
    };
    for (const Stranger& stranger : strangers) {
        SCOPED_TRACE(stranger.what);
        // The foreign segment outlives the short-lived guard used only to learn the key path, so
        // it stays attached at the key while first and second run.
        QSharedMemory foreign;
        {
            SingleInstanceGuard keys;
            foreign.setNativeKey(keys.sharedMemoryKey());
        }
        // One word, created before any guard, so each guard finds a segment already present at its
        // key.
        ASSERT_TRUE(foreign.create(sizeof(quint64)));
        std::memcpy(foreign.data(), &stranger.word, sizeof stranger.word);

        // Despite the stranger, first must take the place, and second must still step back until
        // first releases.
        SingleInstanceGuard first;
        EXPECT_FALSE(first.isAnotherRunning());
        ASSERT_TRUE(first.tryToRun());
        SingleInstanceGuard second;
        EXPECT_TRUE(second.isAnotherRunning());
        EXPECT_FALSE(second.tryToRun());
        first.release();
        EXPECT_TRUE(second.tryToRun());
        // Released so the next stranger starts with no holder; foreign is destroyed at the end of
        // each pass.
        second.release();
    }
}

// Another user who could change the key folder could take or fake the keys:
// such a folder is left alone, the log says why, and a folder of the user's
// own stands in, where two guards still find each other.
TEST_F(GuardEnvironment, aKeyFolderOthersCouldChangeIsLeftAloneAndOneUnderHomeStandsIn) {
    for (const BadFolder& bad : badFolders) {
        SCOPED_TRACE(bad.what);
        if (std::strcmp(bad.what, "a folder of another user") == 0 && ::getuid() != 0)
            continue;
        // The spoiled entry is in place before the guard is built, because the key path is already
        // fixed at construction, as the next check shows.
        ASSERT_TRUE(bad.make(sharedFolder()));
        messages.clear();
        SingleInstanceGuard first;
        EXPECT_EQ(first.sharedMemoryKey(), ownFolder() + "/2a67f15b0fd88e1ff3142e1e2d0d64c9d7845dc6");
        EXPECT_TRUE(messages.contains(QStringLiteral("Instance key folder %1 is not used: %2 - using %3 instead")
                                          .arg(sharedFolder(), QString::fromLatin1(bad.reason), ownFolder())))
            << messages.join('\n').toStdString();
        ASSERT_TRUE(first.tryToRun());
        SingleInstanceGuard second;
        EXPECT_TRUE(second.isAnotherRunning());
        EXPECT_FALSE(second.tryToRun());
        first.release();
        // Nothing may be written into the spoiled folder, nor through the link into its target.
        EXPECT_EQ(QDir(sharedFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        EXPECT_EQ(QDir(sharedFolder() + "-target").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // Removes whichever kind of entry was made, file, link or folder, and the link's target,
        // so the next case starts clean.
        QFile::remove(sharedFolder());
        QDir(sharedFolder()).removeRecursively();
        QDir(sharedFolder() + "-target").removeRecursively();
    }
}

TEST_F(GuardEnvironment, withoutAKeyFolderOfItsOwnTheProgramRunsUnguardedAndSaysWhy) {
    // Spoils both places: the shared folder is readable by others and the own folder is a link.
    ASSERT_TRUE(badFolders[0].make(sharedFolder()));
    // The link at ownFolder can only be made once its parent .cache exists.
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".cache")));
    ASSERT_TRUE(badFolders[2].make(ownFolder()));
    messages.clear();
    SingleInstanceGuard first;
    // An empty key is how an unguarded run shows.
    EXPECT_EQ(first.sharedMemoryKey(), QString());
    EXPECT_TRUE(messages.contains(
        QStringLiteral("Instance key folder %1 is not used either: it is a symbolic link - running without the "
                       "single-instance guard")
            .arg(ownFolder())))
        << messages.join('\n').toStdString();
    EXPECT_TRUE(first.tryToRun()) << "no other instance runs, so the program must not say one does";
    SingleInstanceGuard second;
    // Unguarded, the second start neither sees the first nor is stopped by it.
    EXPECT_FALSE(second.isAnotherRunning());
    EXPECT_TRUE(second.tryToRun());
    // The link's target must stay empty, so nothing was written through the link.
    EXPECT_EQ(QDir(ownFolder() + "-target").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Without TMPDIR the folder falls back to /tmp, and with no runtime folder set it shows the choice
// does not depend on one.
TEST_F(GuardEnvironment, theKeyFolderIsPrivateToTheUserUnderTmpWhateverTheRuntimeFolder) {
    qunsetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    // Besides naming the folder, the call leaves it in place, as the checks on its existence and
    // owner below require.
    const QString folder = SingleInstanceGuard::keyDirectory();

    EXPECT_EQ(folder, QStringLiteral("/tmp/quorvane-%1").arg(::getuid()));
    const QFileInfo info(folder);
    EXPECT_TRUE(info.isDir());
    EXPECT_FALSE(info.isSymLink());
    EXPECT_EQ(info.ownerId(), ::getuid());
    // Any group or other bit fails the check; the owner's own bits are not tested.
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
}

} // namespace
