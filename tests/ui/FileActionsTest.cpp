// The page's Load Config, Save Config and Save Config As: the dialogs are
// driven as a user would (choose a file and accept, or cancel), under Xvfb.
#include "BridgeTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using bridgetest::LogCapture;

namespace {

// Answers the next modal file dialog: picks `path` and accepts, or cancels
// when `path` is empty. Records the caption the dialog showed.
class DialogAnswer {
public:
    // Polling starts in the constructor, so the object must be created before the call that opens
    // the modal dialog; that dialog's own event loop then fires the timer.
    explicit DialogAnswer(QString path) : chosen(std::move(path)) { poll(); }
    std::optional<QString> caption;
    QStringList filters;

private:
    void poll() {
        // Retries every 20 ms until a file dialog is the active modal widget; the lambda captures
        // this, so the DialogAnswer must stay alive while that polling runs.
        QTimer::singleShot(20, [this] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                poll();
                return;
            }
            // Caption and filters are recorded before answering, so a cancelled dialog still sets
            // caption, which the tests check as proof that a dialog opened.
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            if (chosen.isEmpty()) {
                dialog->reject();
                return;
            }
            // Typed into the name field, as a user would; the dialog's own
            // accept() then checks and returns it.
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(chosen);
            // Called through the meta-object as a slot. If the dialog refuses the name it stays
            // open, so the failure is reported and the dialog rejected to end its modal loop
            // rather than hang the test.
            QMetaObject::invokeMethod(dialog, "accept");
            if (dialog->isVisible()) {
                ADD_FAILURE() << "the dialog did not take " << chosen.toStdString();
                dialog->reject();
            }
        });
    }
    QString chosen;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FileActions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static because QApplication keeps references to argc and argv. The widget dialogs need a
        // QApplication, created once for the suite and never deleted.
        static int argc = 1;
        static char name[] = "file-action-tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QApplication(argc, argv);
    }

    // A copy of the routing as saved now, for the user to load.
    QString loadableFile() {
        const QString path = environment.path(QStringLiteral("loadable.zelkac"));
        // The save writes the current routing, and the default mapping file is then copied;
        // QFile::copy does not overwrite, so an existing file at path is kept.
        engine.bridge->saveFileButtonPressed();
        QFile::copy(environment.defaultMappingFile(), path);
        return path;
    }

    std::string currentPath() const { return engine.bridge->audioEngine().currentMappingsPath(); }

    void SetUp() override {
        // The routing the engine reported as it started is not the tests' concern.
        QCoreApplication::processEvents();
        // The start-up signals are delivered before the log is emptied.
        messages.take();
    }

    // Declaration order matters: environment is built first so the bridge starts under its
    // folders, and messages after bridge so it can connect to the page.
    bridgetest::PrivateEnvironment environment;
    bridgetest::ManualBridge engine;
    QMLWrapper& bridge = *engine.bridge;
    bridgetest::MessageLog messages{bridge};
};

TEST_F(FileActions, loadThenSaveWritesThePreviousCurrentFileAndLeavesTheLoadedOneAlone) {
    const QString loaded = loadableFile();
    const QByteArray loadedBefore = readAll(loaded);
    const std::string before = currentPath();
    // Deleting the current file lets the later save show, by recreating it at the same path, that
    // loading did not change which file is current.
    QFile::remove(QString::fromStdString(before));
    messages.take();

    DialogAnswer answer(loaded);
    bridge.loadFileButtonPressed();
    ASSERT_EQ(answer.caption, QStringLiteral("Open File"));
    EXPECT_EQ(answer.filters, QStringList{QStringLiteral("Config file (*.zelkac)")});
    EXPECT_EQ(currentPath(), before);

    // The capture starts after the load, so only lines from the save are checked.
    LogCapture log;
    bridge.saveFileButtonPressed();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(before)));
    EXPECT_TRUE(log.contains(QStringLiteral("Saved to")));
    EXPECT_EQ(readAll(loaded), loadedBefore);
    // The page hears that the load began and where the save went.
    EXPECT_EQ(messages.take(),
              (std::vector<std::pair<QString, QString>>{
                  {QStringLiteral("loadStarted"), QStringLiteral("Loading \"%1\"...").arg(loaded)},
                  {QStringLiteral("saved"), QStringLiteral("Saved to \"%1\"").arg(QString::fromStdString(before))}}));
}

TEST_F(FileActions, saveAsMovesTheCurrentFileForLaterSaves) {
    const QString chosen = environment.path(QStringLiteral("chosen.zelkac"));
    DialogAnswer answer(chosen);
    bridge.saveAsFileButtonPressed();
    // Save As shows the same caption and filter as the open dialog.
    ASSERT_EQ(answer.caption, QStringLiteral("Open File"));
    EXPECT_EQ(answer.filters, QStringList{QStringLiteral("Config file (*.zelkac)")});
    EXPECT_EQ(QString::fromStdString(currentPath()), chosen);
    EXPECT_EQ(messages.take(), (std::vector<std::pair<QString, QString>>{
                                   {QStringLiteral("saved"), QStringLiteral("Saved to \"%1\"").arg(chosen)}}));
    // Removing the chosen file means the plain save below can only pass by writing it again at
    // that path.
    ASSERT_TRUE(QFile::remove(chosen));

    bridge.saveFileButtonPressed();
    EXPECT_TRUE(QFile::exists(chosen));
}

TEST_F(FileActions, cancellingTheOpenDialogLogsFilePathIsEmptyAndTheSaveDialogNothing) {
    const std::string before = currentPath();
    {
        LogCapture log;
        DialogAnswer cancel{QString()};
        bridge.loadFileButtonPressed();
        ASSERT_TRUE(cancel.caption);
        // The load's cancel is logged as exactly one line; the Save As cancel below logs nothing.
        EXPECT_EQ(log.lines(), std::vector<QString>{QStringLiteral("File path is empty")});
    }
    {
        LogCapture log;
        DialogAnswer cancel{QString()};
        bridge.saveAsFileButtonPressed();
        ASSERT_TRUE(cancel.caption);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(currentPath(), before);
}

// A refused file changes no routing; the log and the page say why.
TEST_F(FileActions, loadingAFileThatCannotBeUsedSaysWhyAndChangesNoRouting) {
    // The snapshot is taken after the start-up routing is applied; the tick after each load would
    // apply any new routing, so an unchanged snapshot means none was taken.
    engine.clock->tick(); // applies the start-up routing
    const auto before = bridge.audioEngine().routingSnapshot();
    messages.take();
    QString manySenders = QStringLiteral("[");
    // i = 0 gets no leading comma and every later entry one, giving
    // [{..."S0"...},{..."S1"...},...] with 300 entries.
    for (int i = 0; i < 300; ++i) {
        manySenders += QStringLiteral(R"(%1{"senderName": "S%2", "senderChannelMappings": []})")
                           .arg(i ? QStringLiteral(",") : QString())
                           .arg(i);
    }
    manySenders += QStringLiteral("]");
    const struct {
        const char* file;
        QString text;
        const char* reason;
    } cases[] = {
        {"garbage.zelkac", QStringLiteral(R"({"not": ["a routing")"), "not valid JSON"},
        {"many.zelkac", manySenders, "300 senders, more than 64"},
    };
    for (const auto& c : cases) {
        const QString path = environment.path(QString::fromLatin1(c.file));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.text.toUtf8());
        file.close();

        LogCapture log;
        DialogAnswer answer(path);
        bridge.loadFileButtonPressed();
        ASSERT_TRUE(answer.caption);
        engine.clock->tick();
        EXPECT_EQ(bridge.audioEngine().routingSnapshot(), before) << c.file;
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.reason))) << c.file;
        // Exactly one message per refused file, and it is loadFailed, so no loadStarted may
        // precede it.
        const auto failures = messages.take();
        ASSERT_EQ(failures.size(), 1u) << c.file;
        EXPECT_EQ(failures[0].first, QStringLiteral("loadFailed"));
        EXPECT_TRUE(failures[0].second.contains(path) && failures[0].second.contains(QString::fromLatin1(c.reason)))
            << failures[0].second.toStdString();
    }
}

// A regular file where a folder should be: not even root can write below it.
QString blockFolder(const QString& folder) {
    // Any folder at that path is removed and an empty regular file takes its place, so no path
    // below it can be created.
    QDir(folder).removeRecursively();
    QFile(folder).open(QIODevice::WriteOnly);
    return folder;
}

TEST_F(FileActions, aSaveAsThatCannotWriteSaysWhyAndKeepsTheCurrentFile) {
    // The chosen file lies below the blocking file, so the save must fail.
    const QString unwritable = blockFolder(environment.path(QStringLiteral("blocked"))) + QStringLiteral("/a.zelkac");
    const std::string before = currentPath();

    LogCapture log;
    DialogAnswer answer(unwritable);
    bridge.saveAsFileButtonPressed();
    ASSERT_TRUE(answer.caption);
    EXPECT_EQ(currentPath(), before);
    const auto failures = messages.take();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, QStringLiteral("saveFailed"));
    EXPECT_TRUE(failures[0].second.contains(unwritable)) << failures[0].second.toStdString();
    EXPECT_TRUE(log.contains(unwritable));
}

TEST_F(FileActions, aSaveThatCannotWriteSaysWhyAndDoesNotClaimSaved) {
    const QString current = QString::fromStdString(currentPath());
    // removeRecursively deletes the current file's folder with the file in it, then the blocking
    // file replaces the folder, so the plain save cannot write.
    blockFolder(QFileInfo(current).absolutePath());

    LogCapture log;
    bridge.saveFileButtonPressed();
    const auto failures = messages.take();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, QStringLiteral("saveFailed"));
    EXPECT_TRUE(failures[0].second.contains(current)) << failures[0].second.toStdString();
    // A failed save must not also log success.
    EXPECT_FALSE(log.contains(QStringLiteral("Saved to")));
}

} // namespace
