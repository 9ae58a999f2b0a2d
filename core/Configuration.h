#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <type_traits>

class QSettings;

namespace Configuration {

// Flags of a parameter: bit 0 restart-only, bit 1 mandatory.
enum Flag : int { NoFlags = 0, RestartOnly = 1, Mandatory = 2 };

// A value in the file that its parameter cannot read as its type ("40 oops"
// for a number, "no" for a flag): the parameter reads zero, false, its
// default or Qt's reading instead, which start-up reports.
struct UnreadableValue
{
    QString key; // "dicom/store_service/unsecure/port"
    QString stored; // the text in the file
    QString expected; // what the parameter reads: "a whole number", ...
    QString used; // what it reads instead

    // The INI section and the key within it as the file shows them:
    // "dicom" and "store_service\unsecure\port"; "General" for a key
    // outside any group.
    QString section() const;
    QString keyInSection() const;
};

// The settings store behind every parameter: the INI file named on the
// command line, the pending file that collects restart-only changes, the
// ".bak" copy and the list of keys that must be present at start-up.
// Every operation is serialised by one mutex (HTTP worker threads write
// while every other thread reads).
class Settings
{
public:
    static Settings &instance();

    // Binds the store to the INI file; false for a missing, unreadable or
    // malformed file. Refreshes the ".bak" copy with the file as it is now.
    bool load(const QString &path);
    // Replaces the configuration file with the pending file, if one exists
    // (atomically: the pending file is renamed over the configuration).
    bool applyPendingFile();
    // Opens (creating when needed) the pending file as a copy of the file.
    bool createPendingFile();
    // Writes one value; restart-only changes go to the pending file.
    void setValue(const QString &key, const QVariant &value, bool restartOnly = false);
    // True while a pending file is open.
    bool isRestartRequired() const;

    // The orderly-shutdown step: reload the file, or apply the pending file
    // and then reload it. Returns false when applying or loading failed.
    bool applyAtShutdown();

    QStringList mandatorySettings() const;
    void addMandatorySetting(const QString &key);
    // The first mandatory key (in list order) the file lacks, or empty.
    QString firstMissingMandatorySetting() const;

    bool contains(const QString &key) const;
    // The value as stored; invalid when the key is absent.
    QVariant rawValue(const QString &key) const;
    QStringList allKeys() const;

    // Typed reads: absent key -> default; present but not convertible
    // (empty, letters) -> 0, false or empty text.
    int readInt(const QString &key, int defaultValue) const;
    short readShort(const QString &key, short defaultValue) const;
    bool readBool(const QString &key, bool defaultValue) const;
    QString readString(const QString &key, const QString &defaultValue) const;

    // Whether the value stored under the key reads as the type as it
    // stands (an absent key does: it reads as the default).
    bool readsAsInt(const QString &key) const;
    bool readsAsShort(const QString &key) const;
    bool readsAsBool(const QString &key) const;
    // The stored value as text, as the file holds it (a list joined by ",").
    QString storedText(const QString &key) const;

    // Every typed parameter registers how to tell whether its value in the
    // file is unreadable; the owner takes it back as it goes.
    using ValueCheck = std::function<bool(UnreadableValue *)>;
    void addValueCheck(const void *owner, ValueCheck check);
    void removeValueCheck(const void *owner);
    // The values of the file that their parameters cannot read, by key.
    QList<UnreadableValue> unreadableValues() const;

    QString path() const;
    QString pendingFilePath() const;
    QString backupFilePath() const;
    // Key file of the enciphered settings, beside the configuration file.
    QString secretKeyFilePath() const;
    // True when the file is bound and its reader reports no error.
    bool isGood() const;

    // Drops the file, the pending file and the in-memory values (used when
    // a test or a command binds the store afresh).
    void close();

    // "dir/server.ini" -> "dir/server_tmpini"; "dir/a.b.ini" -> "dir/a_tmpb.ini".
    static QString pendingFilePath(const QString &path, const QString &prefix, const QString &suffix);

    static constexpr const char *kPendingPrefix = "";
    static constexpr const char *kPendingSuffix = "_tmp";
    static constexpr const char *kSecretKeyFileName = "pacs_secret.key";

private:
    Settings();
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    QVariant readLocked(const QString &key) const;
    void writeLocked(QSettings *target, const QString &key, const QVariant &value);
    bool createPendingFileLocked();
    bool applyPendingFileLocked();
    bool loadLocked(const QString &path);
    void dropPendingLocked();

    mutable QMutex mutex;
    QString filePath;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<QSettings> pending;
    // Values written before any file is bound (tools and tests).
    QHash<QString, QVariant> unboundValues;
    QStringList mandatoryKeys;
    // Registered by the parameters, which live until the process ends (or,
    // in tests, until their scope does); apart from mutex, so that a check
    // may read the store.
    mutable QMutex valueChecksMutex;
    QHash<const void *, ValueCheck> valueChecks;
    QString pendingPrefix = QString::fromLatin1(kPendingPrefix);
    QString pendingSuffix = QString::fromLatin1(kPendingSuffix);
};

// Typed access used by the parameters.
template<typename T> T readSetting(const QString &key, const T &defaultValue);
template<> inline int readSetting<int>(const QString &key, const int &defaultValue)
{
    return Settings::instance().readInt(key, defaultValue);
}
template<> inline short readSetting<short>(const QString &key, const short &defaultValue)
{
    return Settings::instance().readShort(key, defaultValue);
}
template<> inline bool readSetting<bool>(const QString &key, const bool &defaultValue)
{
    return Settings::instance().readBool(key, defaultValue);
}
template<> inline QString readSetting<QString>(const QString &key, const QString &defaultValue)
{
    return Settings::instance().readString(key, defaultValue);
}

// Whether the stored value reads as the type, and what it should look like.
// Text reads whatever the file holds; so does every other type without rules.
template<typename T> struct StoredValueRule
{
    static constexpr bool checked = false;
    static bool reads(const QString &) { return true; }
    static QString expected() { return {}; }
};
template<> struct StoredValueRule<int>
{
    static constexpr bool checked = true;
    static bool reads(const QString &key) { return Settings::instance().readsAsInt(key); }
    static QString expected() { return QStringLiteral("a whole number"); }
};
template<> struct StoredValueRule<short>
{
    static constexpr bool checked = true;
    static bool reads(const QString &key) { return Settings::instance().readsAsShort(key); }
    static QString expected() { return QStringLiteral("a whole number from -32768 to 32767"); }
};
template<> struct StoredValueRule<bool>
{
    static constexpr bool checked = true;
    static bool reads(const QString &key) { return Settings::instance().readsAsBool(key); }
    static QString expected() { return QStringLiteral("true or false"); }
};

inline QString valueText(int v)
{
    return QString::number(v);
}
inline QString valueText(short v)
{
    return QString::number(v);
}
inline QString valueText(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
inline QString valueText(const QString &v)
{
    return v;
}

// Short values are stored as plain integers (QSettings would serialise a
// QVariant of type short in its binary form).
inline QVariant toSettingValue(int v)
{
    return QVariant(v);
}
inline QVariant toSettingValue(short v)
{
    return QVariant(int(v));
}
inline QVariant toSettingValue(bool v)
{
    return QVariant(v);
}
inline QVariant toSettingValue(const QString &v)
{
    return QVariant(v);
}

template<typename T> using ParamArg = std::conditional_t<std::is_arithmetic<T>::value, T, const T &>;

// Abstract base of every parameter; T the value type, TArg the setter's argument type.
template<typename T, typename TArg = ParamArg<T>> class Param_Base
{
public:
    Param_Base(bool restartOnly, const T &defaultValue) : restartOnly(restartOnly), defaultValue(defaultValue) { }
    virtual ~Param_Base() = default;

    virtual T value() const = 0;
    virtual void setValue(TArg v) = 0;

    const bool restartOnly;
    const T defaultValue;
};

// One process-wide object per configuration key.
template<typename T, typename TArg = ParamArg<T>> class Param : public Param_Base<T, TArg>
{
public:
    using Setter = std::function<T(TArg)>;
    using Getter = std::function<T(const T &valueRead, const T &defaultValue)>;

    Param(const QString &key, const T &defaultValue, Setter setter, Getter getter, int flags = NoFlags)
        : Param_Base<T, TArg>((flags & RestartOnly) != 0, defaultValue), key(key), setter(std::move(setter)),
          getter(std::move(getter)), mandatory((flags & Mandatory) != 0)
    {
        if (mandatory)
            Settings::instance().addMandatorySetting(key);
        if (StoredValueRule<T>::checked)
            Settings::instance().addValueCheck(this, [this](UnreadableValue *unreadable) {
                return checkStoredValue(unreadable);
            });
    }

    ~Param() override
    {
        if (StoredValueRule<T>::checked)
            Settings::instance().removeValueCheck(this);
    }

    Param(const QString &key, const T &defaultValue, int flags = NoFlags)
        : Param(key, defaultValue, Setter(), Getter(), flags)
    {
    }

    // Text only: an empty default, always mandatory.
    template<typename U = T, typename = std::enable_if_t<std::is_same<U, QString>::value>>
    Param(const QString &key, int flags) : Param(key, QString(), Setter(), Getter(), flags | Mandatory)
    {
    }

    T value() const override
    {
        const T read = readSetting<T>(key, this->defaultValue);
        return getter ? getter(read, this->defaultValue) : read;
    }

    void setValue(TArg v) override
    {
        const T stored = setter ? setter(v) : T(v);
        Settings::instance().setValue(key, toSettingValue(stored), this->restartOnly);
        if (onChange)
            onChange();
    }

    // True when the configuration holds the key (whatever its value).
    bool isSet() const { return Settings::instance().contains(key); }
    bool isMandatory() const { return mandatory; }

    // True, with what it reads instead, when the file holds a value that
    // this parameter cannot read as its type.
    bool checkStoredValue(UnreadableValue *unreadable) const
    {
        if (StoredValueRule<T>::reads(key))
            return false;
        *unreadable = UnreadableValue { key, Settings::instance().storedText(key), StoredValueRule<T>::expected(),
                                        valueText(value()) };
        return true;
    }

    const QString key;
    const Setter setter;
    const Getter getter;
    std::function<void()> onChange;

private:
    const bool mandatory;
};

} // namespace Configuration
