/*
 * Keeps the settings in an INI file and collects restart-only changes in a second, pending file
 * beside it. Ordinary writes go to the live file and also to the pending one if it is open, while
 * reads see only the live file. Applying the pending file renames it over the live one, after
 * which a load is needed to read it. Until a file is loaded, values live in a map in memory.
 * Methods ending in Locked expect the caller to hold the mutex; the value checks have a mutex of
 * their own.
 */
#include "core/Configuration.h"

#include "core/PrivateFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutexLocker>
#include <QSettings>

#include <cstdio>

namespace Configuration {

// "dicom/tls/certs_path" gives "dicom". A key without a slash stands under [General], where
// QSettings puts it in an INI file.
QString UnreadableValue::section() const
{
    const int slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral("General") : key.left(slash);
}

QString UnreadableValue::keyInSection() const
{
    // Without a slash the index is -1 and mid(0) keeps the whole key. Deeper slashes become
    // backslashes, as QSettings writes them: "dicom/tls/certs_path" gives "tls\certs_path".
    const int slash = key.indexOf(QLatin1Char('/'));
    return key.mid(slash + 1).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

namespace {

// A value that is not text (an INI list "a, b" comes back as a list).
QString settingText(const QVariant &value, bool *convertible)
{
    *convertible = true;
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    // The flag lets callers tell a value that has no text from one whose text is empty.
    if (!value.canConvert<QString>()) {
        *convertible = false;
        return {};
    }
    return value.toString();
}

// Writes the file's pending changes and reports whether it is in a good state.
bool syncSettings(QSettings *settings)
{
    settings->sync();
    return settings->status() == QSettings::NoError;
}

} // namespace

// Created on first use, so global objects in other files can reach it during static
// initialisation, whatever their order.
Settings &Settings::instance()
{
    static Settings store;
    return store;
}

Settings::Settings() = default;
// Defined where QSettings is a complete type, which destroying the owned QSettings objects
// requires.
Settings::~Settings() = default;

// Splits the name at its first dot and drops that dot, so the suffix has to bring its own:
// "/etc/app.ini" with prefix "p_" and suffix "." gives "/etc/p_app.ini".
QString Settings::pendingFilePath(const QString &path, const QString &prefix, const QString &suffix)
{
    const QFileInfo info(path);
    const QString fileName = info.fileName();
    const int dot = fileName.indexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? fileName : fileName.left(dot);
    const QString rest = dot < 0 ? QString() : fileName.mid(dot + 1);
    return info.path() + QLatin1Char('/') + prefix + base + suffix + rest;
}

QString Settings::path() const
{
    QMutexLocker locker(&mutex);
    return filePath;
}

QString Settings::pendingFilePath() const
{
    QMutexLocker locker(&mutex);
    return filePath.isEmpty() ? QString() : pendingFilePath(filePath, pendingPrefix, pendingSuffix);
}

QString Settings::backupFilePath() const
{
    QMutexLocker locker(&mutex);
    return filePath.isEmpty() ? QString() : filePath + QLatin1String(".bak");
}

// The key file sits beside the configuration file, or in the working directory while no path is
// set.
QString Settings::secretKeyFilePath() const
{
    QMutexLocker locker(&mutex);
    const QString folder = filePath.isEmpty() ? QStringLiteral(".") : QFileInfo(filePath).absolutePath();
    return folder + QLatin1Char('/') + QLatin1String(kSecretKeyFileName);
}

bool Settings::isGood() const
{
    QMutexLocker locker(&mutex);
    return settings && settings->status() == QSettings::NoError;
}

// Only an open pending file counts; one merely lying on disk from an earlier run does not.
bool Settings::isRestartRequired() const
{
    QMutexLocker locker(&mutex);
    return pending != nullptr;
}

// Pending changes are flushed and their file stays on disk. The mandatory keys and value checks
// are kept, as they belong to the parameters and not to the file.
void Settings::close()
{
    QMutexLocker locker(&mutex);
    dropPendingLocked();
    if (settings)
        settings->sync();
    settings.reset();
    filePath.clear();
    unboundValues.clear();
}

bool Settings::load(const QString &path)
{
    QMutexLocker locker(&mutex);
    return loadLocked(path);
}

bool Settings::loadLocked(const QString &path)
{
    if (path != filePath)
        dropPendingLocked(); // a pending file belongs to the file it was made from
    // Remembered even if the load then fails, so path() and the paths derived from it already
    // refer to the new file.
    filePath = path;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        return false;

    if (settings)
        settings->sync();
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    if (settings->status() != QSettings::NoError)
        return false;
    settings->allKeys(); // parses the file now

    const QString backup = path + QLatin1String(".bak");
    // If an old backup cannot be removed, it is left as it is and no new copy is tried.
    if (!QFile::exists(backup) || QFile::remove(backup))
        PrivateFile::copy(path, backup); // a failed backup does not stop the load
    return true;
}

bool Settings::applyPendingFile()
{
    QMutexLocker locker(&mutex);
    return applyPendingFileLocked();
}

// Having nothing to apply counts as success; only a failed replacement returns false. A pending
// file found on disk is applied even if this object never opened it.
bool Settings::applyPendingFileLocked()
{
    if (filePath.isEmpty())
        return true;
    const QString pendingPath = pendingFilePath(filePath, pendingPrefix, pendingSuffix);
    if (pending) {
        pending->sync();
        pending.reset(); // must not write to the old name after the rename
    }
    if (!QFile::exists(pendingPath))
        return true;
    // Flushed before the rename, so that no unwritten change to the old contents is left to land
    // in the new file.
    if (settings)
        settings->sync();
    // Taken before the rename, which brings along the pending file's own time.
    const QDateTime replacedTime = QFileInfo(filePath).lastModified();
    // rename(2) replaces the file in one step: the server is never left
    // without a configuration, whatever happens in between.
    if (!PrivateFile::replace(pendingPath, filePath))
        return false;
    // QSettings keeps parsed files by path and rereads one only when its size
    // or time (in milliseconds) changed: a pending file of the same size
    // written in the same millisecond would otherwise be taken for the old file.
    if (QFileInfo(filePath).lastModified() == replacedTime) {
        QFile replaced(filePath);
        if (replaced.open(QIODevice::ReadOnly))
            replaced.setFileTime(replacedTime.addMSecs(1), QFileDevice::FileModificationTime);
    }
    return true;
}

bool Settings::applyAtShutdown()
{
    QMutexLocker locker(&mutex);
    if (filePath.isEmpty())
        return true;
    const bool good = settings && settings->status() == QSettings::NoError;
    // Without an open pending file, or with the configuration in a bad state, the live file is
    // simply loaded again and nothing is replaced.
    if (!pending || !good)
        return loadLocked(filePath);
    if (!applyPendingFileLocked())
        return false;
    return loadLocked(filePath);
}

bool Settings::createPendingFile()
{
    QMutexLocker locker(&mutex);
    return createPendingFileLocked();
}

// Calling it again while a pending file is open keeps that file and the changes in it. Otherwise
// it starts from a fresh copy of the live file, discarding any older pending file.
bool Settings::createPendingFileLocked()
{
    if (pending && settings && settings->status() == QSettings::NoError)
        return true;
    if (pendingPrefix.isEmpty() && pendingSuffix.isEmpty())
        return false; // the pending file would be the configuration itself
    if (filePath.isEmpty() || !settings)
        return false;
    const QString pendingPath = pendingFilePath(filePath, pendingPrefix, pendingSuffix);
    // Closed before the file is removed, since a QSettings object still writes its changes when it
    // is destroyed.
    pending.reset();
    if (QFile::exists(pendingPath) && !QFile::remove(pendingPath))
        return false;
    syncSettings(settings.get()); // the copy must hold every change made so far
    if (!PrivateFile::copy(filePath, pendingPath))
        return false;
    pending = std::make_unique<QSettings>(pendingPath, QSettings::IniFormat);
    if (pending->status() != QSettings::NoError) {
        pending.reset();
        return false;
    }
    return true;
}

// Closes the pending file but does not delete it.
void Settings::dropPendingLocked()
{
    if (pending)
        pending->sync();
    pending.reset();
}

void Settings::writeLocked(QSettings *target, const QString &key, const QVariant &value)
{
    if (!target) {
        unboundValues.insert(key, value);
        return;
    }
    // Checked before the sync, because the sync creates the file. Only a newly created file gets
    // its permissions restricted here; those of an existing one are left alone.
    const bool created = !QFile::exists(target->fileName());
    target->setValue(key, value);
    target->sync();
    if (created)
        PrivateFile::restrictToOwner(target->fileName());
}

void Settings::setValue(const QString &key, const QVariant &value, bool restartOnly)
{
    QMutexLocker locker(&mutex);
    if (!restartOnly) {
        writeLocked(settings.get(), key, value);
        // The pending file was copied earlier, so without this second write, applying it would
        // bring back the old value of an ordinary key.
        if (pending)
            writeLocked(pending.get(), key, value);
        return;
    }
    if (pending) {
        writeLocked(pending.get(), key, value);
        return;
    }
    // Setting a restart-only key to the value it already has needs no restart. The comparison is
    // on text, so the number 8010 equals a stored "8010"; an absent key counts as changed.
    const QVariant current = readLocked(key);
    if (current.isValid() && current.toString() == value.toString()) {
        writeLocked(settings.get(), key, value);
        return;
    }
    // If no pending file can be made, the value goes straight to the live file, or to memory when
    // none is loaded, rather than being lost.
    if (createPendingFileLocked())
        writeLocked(pending.get(), key, value);
    else
        writeLocked(settings.get(), key, value);
}

// An absent key gives an invalid QVariant from the map and from the file alike; the readers take
// that as the sign to use the default.
QVariant Settings::readLocked(const QString &key) const
{
    if (!settings)
        return unboundValues.value(key);
    return settings->value(key);
}

QVariant Settings::rawValue(const QString &key) const
{
    QMutexLocker locker(&mutex);
    return readLocked(key);
}

bool Settings::contains(const QString &key) const
{
    QMutexLocker locker(&mutex);
    return settings ? settings->contains(key) : unboundValues.contains(key);
}

QStringList Settings::allKeys() const
{
    QMutexLocker locker(&mutex);
    return settings ? settings->allKeys() : unboundValues.keys();
}

QStringList Settings::mandatorySettings() const
{
    QMutexLocker locker(&mutex);
    return mandatoryKeys;
}

void Settings::addMandatorySetting(const QString &key)
{
    QMutexLocker locker(&mutex);
    // A repeated key keeps its first place in the order.
    if (!mandatoryKeys.contains(key))
        mandatoryKeys.append(key);
}

QString Settings::firstMissingMandatorySetting() const
{
    QMutexLocker locker(&mutex);
    for (const QString &key : mandatoryKeys) {
        // Only presence is tested: a key with an empty value is not missing.
        const bool present = settings ? settings->contains(key) : unboundValues.contains(key);
        if (!present)
            return key;
    }
    return {};
}

namespace {

// The text of a stored scalar; false when the key is absent or its value is
// no scalar at all (the default applies then).
bool scalarText(const QVariant &stored, QString *text)
{
    if (!stored.isValid() || stored.type() == QVariant::StringList)
        return false;
    bool convertible = false;
    *text = settingText(stored, &convertible).trimmed();
    return convertible;
}

} // namespace

// The default serves only absent or non-scalar values. Text that is no int gives 0: " 12 " reads
// as 12, but "12x" and "3000000000", which is out of range, read as 0. readsAsInt tells such a 0
// from a stored one.
int Settings::readInt(const QString &key, int defaultValue) const
{
    QString text;
    if (!scalarText(rawValue(key), &text))
        return defaultValue;
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

// Same rules as readInt with the narrower range: "40000" does not fit and reads as 0.
short Settings::readShort(const QString &key, short defaultValue) const
{
    QString text;
    if (!scalarText(rawValue(key), &text))
        return defaultValue;
    bool ok = false;
    const short value = text.toShort(&ok);
    return ok ? value : short(0);
}

bool Settings::readBool(const QString &key, bool defaultValue) const
{
    const QVariant stored = rawValue(key);
    // A value set by the program can still be a real bool rather than text read from the file.
    if (stored.type() == QVariant::Bool)
        return stored.toBool();
    QString text;
    if (!scalarText(stored, &text))
        return defaultValue;
    // Qt's text-to-bool rule: empty, "0" and "false" are false, the rest true.
    return !(text.isEmpty() || text == QLatin1String("0")
             || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

namespace {

// Whether a stored value is absent (it reads as the default) or a number
// that parse takes.
template<typename Parse> bool readsAsNumber(const QVariant &stored, Parse parse)
{
    if (!stored.isValid())
        return true;
    QString text;
    bool ok = false;
    // A list or other non-scalar never reaches parse, so ok stays false and the value is reported
    // as unreadable.
    if (scalarText(stored, &text))
        parse(text, &ok);
    return ok;
}

} // namespace

bool Settings::readsAsInt(const QString &key) const
{
    return readsAsNumber(rawValue(key), [](const QString &text, bool *ok) { text.toInt(ok); });
}

bool Settings::readsAsShort(const QString &key) const
{
    return readsAsNumber(rawValue(key), [](const QString &text, bool *ok) { text.toShort(ok); });
}

bool Settings::readsAsBool(const QString &key) const
{
    const QVariant stored = rawValue(key);
    if (!stored.isValid() || stored.type() == QVariant::Bool)
        return true;
    QString text;
    if (!scalarText(stored, &text))
        return false;
    // Qt reads any other text as true: "no" and "off" would switch a service on.
    for (const char *flag : { "true", "false", "1", "0" }) {
        // Stricter than readBool: besides a real bool, just these four words pass, in any case. An
        // empty text is refused here although readBool takes it as false.
        if (text.compare(QLatin1String(flag), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Joins a list with a comma and a space, unlike readString, which joins with a bare comma.
QString Settings::storedText(const QString &key) const
{
    const QVariant stored = rawValue(key);
    if (stored.type() == QVariant::StringList)
        return stored.toStringList().join(QLatin1String(", "));
    return stored.toString();
}

// The owner pointer serves as the key under which the check is kept and later removed; it is not
// dereferenced here.
void Settings::addValueCheck(const void *owner, ValueCheck check)
{
    QMutexLocker locker(&valueChecksMutex);
    valueChecks.insert(owner, std::move(check));
}

void Settings::removeValueCheck(const void *owner)
{
    QMutexLocker locker(&valueChecksMutex);
    valueChecks.remove(owner);
}

QList<UnreadableValue> Settings::unreadableValues() const
{
    // The checks are copied and then run without the lock, so a check may itself use Settings,
    // even to add or remove a check, without a deadlock.
    QList<ValueCheck> checks;
    {
        QMutexLocker locker(&valueChecksMutex);
        checks = valueChecks.values();
    }
    QMap<QString, UnreadableValue> byKey; // one entry per key, in key order
    for (const ValueCheck &check : qAsConst(checks)) {
        UnreadableValue unreadable;
        if (check(&unreadable))
            byKey.insert(unreadable.key, unreadable);
    }
    return byKey.values();
}

// Unlike the number readers it does not trim, and a stored empty text is returned as empty, not
// replaced by the default.
QString Settings::readString(const QString &key, const QString &defaultValue) const
{
    const QVariant stored = rawValue(key);
    if (!stored.isValid())
        return defaultValue;
    bool convertible = false;
    const QString text = settingText(stored, &convertible);
    return convertible ? text : defaultValue;
}

} // namespace Configuration
