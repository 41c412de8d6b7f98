#include "app/SingleInstanceGuard.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kBaseKey = QStringLiteral("some_random_key");
const QString kMemLockSalt = QStringLiteral("_memLockQuorvaneKey");
const QString kSharedMemSalt = QStringLiteral("_sharedmemQuorvaneKey");
// One 64-bit word: our mark in the high half, the holder's process id in the low half.
constexpr qsizetype kSegmentSize = sizeof(quint64);
constexpr quint64 kMark = quint64(0x5152564e) << 32;
constexpr quint64 kPidBits = 0xffffffffu;
// Fresh key files tried when strangers answer to the key.
constexpr int kKeyAttempts = 4;

bool isAlive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Why the folder `dir` may not hold the keys, made (mode 0700) when missing;
// empty when it may.
QString folderProblem(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("it cannot be made: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return QStringLiteral("it cannot be examined: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != ::getuid())
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (info.st_mode & 077)
        return QStringLiteral("its mode is %1, not 0700").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

QString keyPath(const QString& directory, const QString& key, const QString& salt) {
    return directory.isEmpty() ? QString() : directory + QLatin1Char('/') + SingleInstanceGuard::deriveKey(key, salt);
}
} // namespace

SingleInstanceGuard::SingleInstanceGuard()
    : directory(keyDirectory()), key(kBaseKey), memLockKey(keyPath(directory, key, kMemLockSalt)),
      sharedMemKey(keyPath(directory, key, kSharedMemSalt)), sharedMem(std::make_unique<QSharedMemory>()) {
    if (directory.isEmpty())
        return;
    sharedMem->setNativeKey(sharedMemKey);
    memLock = std::make_unique<QSystemSemaphore>(memLockKey, 1, QSystemSemaphore::Open);
}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
}

QString SingleInstanceGuard::deriveKey(const QString& key, const QString& salt) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(salt.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

QString SingleInstanceGuard::keyDirectory() {
    const QString shared = QStringLiteral("%1/quorvane-%2").arg(QDir::tempPath()).arg(::getuid());
    QString problem = folderProblem(shared);
    if (problem.isEmpty())
        return shared;
    const QString cache = QDir::homePath() + QStringLiteral("/.cache");
    const QString own = cache + QStringLiteral("/quorvane-instance");
    qWarning().noquote() << "Instance key folder" << shared << "is not used:" << problem << "- using" << own
                         << "instead";
    ::mkdir(QFile::encodeName(cache).constData(), 0700);
    problem = folderProblem(own);
    if (problem.isEmpty())
        return own;
    qCritical().noquote() << "Instance key folder" << own << "is not used either:" << problem
                          << "- running without the single-instance guard";
    return {};
}

void SingleInstanceGuard::removeStaleSegment() {
    // Attaching to a segment nobody holds any more and dropping the handle
    // again makes the last detach remove it.
    memLock->acquire();
    {
        QSharedMemory stale;
        stale.setNativeKey(sharedMemKey);
        stale.attach(QSharedMemory::ReadWrite);
    }
    memLock->release();
}

SingleInstanceGuard::Found SingleInstanceGuard::lookUp() {
    // A handle of its own: a QSharedMemory keeps some errors and then fails every
    // later attach.
    QSharedMemory probe;
    probe.setNativeKey(sharedMemKey);
    if (!probe.attach(QSharedMemory::ReadWrite))
        return probe.error() == QSharedMemory::NotFound ? Found::Nothing : Found::Stranger;
    quint64 word = 0;
    if (probe.size() >= kSegmentSize)
        std::memcpy(&word, probe.constData(), sizeof word);
    probe.detach();
    const bool instance = (word & ~kPidBits) == kMark && isAlive(static_cast<pid_t>(word & kPidBits));
    return instance ? Found::Instance : Found::Stranger;
}

void SingleInstanceGuard::renewKey() {
    qWarning() << "Instance key" << sharedMemKey << "is taken by a segment that is not ours; making a new key";
    // The new file is made before the old one goes, so that it cannot get the
    // old inode back (ext4 hands out a freed inode again at once).
    QTemporaryFile fresh(sharedMemKey + QStringLiteral(".XXXXXX"));
    fresh.setAutoRemove(false);
    if (!fresh.open() ||
        ::rename(QFile::encodeName(fresh.fileName()).constData(), QFile::encodeName(sharedMemKey).constData()) != 0) {
        qWarning() << "Cannot make a new instance key file:" << fresh.errorString();
        fresh.remove();
    }
}

bool SingleInstanceGuard::isAnotherRunning() {
    if (!memLock || sharedMem->isAttached())
        return false;
    memLock->acquire();
    const bool found = lookUp() == Found::Instance;
    memLock->release();
    return found;
}

bool SingleInstanceGuard::tryToRun() {
    if (!memLock || sharedMem->isAttached())
        return true;
    // The segment's key file is made now: the folder is checked once more.
    if (const QString problem = folderProblem(directory); !problem.isEmpty()) {
        qCritical().noquote() << "Instance key folder" << directory << "is not used any more:" << problem
                              << "- running without the single-instance guard";
        return true;
    }
    removeStaleSegment();

    memLock->acquire();
    bool created = false;
    bool another = false;
    QString failure = QStringLiteral("segments that are not ours keep answering to the key");
    for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
        const Found found = lookUp();
        another = found == Found::Instance;
        if (another)
            break;
        if (found == Found::Stranger) {
            renewKey();
            continue;
        }
        sharedMem = std::make_unique<QSharedMemory>();
        sharedMem->setNativeKey(sharedMemKey);
        created = sharedMem->create(kSegmentSize, QSharedMemory::ReadWrite);
        if (created) {
            const quint64 word = kMark | (static_cast<quint64>(::getpid()) & kPidBits);
            std::memcpy(sharedMem->data(), &word, sizeof word);
            break;
        }
        failure = sharedMem->errorString();
        if (sharedMem->error() != QSharedMemory::AlreadyExists)
            break;
    }
    memLock->release();
    // Only another instance stops the start: a guard that cannot be set up
    // says so and lets the program run.
    if (!created && !another)
        qCritical().noquote() << "Cannot create the instance segment:" << failure
                              << "- running without the single-instance guard";
    return created || !another;
}

void SingleInstanceGuard::release() {
    if (!memLock)
        return;
    memLock->acquire();
    if (sharedMem->isAttached())
        sharedMem->detach();
    memLock->release();
}
