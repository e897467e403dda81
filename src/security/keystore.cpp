/*
 * Stores named secrets in one of two backends: the desktop Secret Service, reached through a
 * libsecret that is loaded on first use, or a file sealed with libsodium (an Argon2id key from a
 * passphrase, then secretbox). The credential store cannot list its entries, so KeyringBackend
 * keeps a sorted JSON index of names in an entry of its own, and it orders writes with a mutex
 * plus a file lock. The file backend rereads, edits and rewrites the whole store under a lock file
 * for every change. choose_backend picks a backend from a mode string, testing the keyring with a
 * write and read before it falls back to the file, and a process-wide KeyStore built lazily from
 * installable factories serves get_secret and its siblings, environment migration and the
 * orvane-keys command.
 */
#include "security/keystore.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <libsecret/secret.h>
#include <sodium.h>
#include <spdlog/sinks/base_sink.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"

namespace orvane::security {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Every message in this file goes to this one logger, and keys_cli attaches its WarningSink to the
// same logger, so warnings logged here are what turn a listing into a failure.
std::shared_ptr<spdlog::logger> logger() {
    return core::get_logger("xlm.security");
}

// Uses the generic category, so the text is the standard errno description; callers pass an errno
// value they saved before any other call could overwrite it.
std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Lowers ASCII only and ignores the locale: "KeyRing" becomes "keyring", while bytes outside A–Z,
// UTF-8 sequences among them, pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// As Python prints a list of names: ['A', 'B'].
std::string py_list(const std::vector<std::string>& items) {
    std::string out = "[";
    // An empty vector gives "[]"; the separator goes in front of every item after the first, so
    // two names give "['A', 'B']".
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

// Both stores hold text; bytes that are not UTF-8 would come back altered
// (the file's JSON) or not at all, so they are refused up front.
void check_text(std::string_view name, std::string_view value) {
    if (name.empty()) throw KeyStoreError("nom de secret vide");
    // Any change made by core::utf8_valid_or_replace counts as invalid input, so the name and
    // value are stored exactly as given or not at all.
    if (core::utf8_valid_or_replace(name) != name) {
        throw KeyStoreError("nom de secret non UTF-8");
    }
    if (core::utf8_valid_or_replace(value) != value) {
        // The message carries the key name but never the value, so a refused secret does not reach
        // exceptions or logs.
        throw KeyStoreError("valeur non UTF-8 refusee (key=" + std::string(name) + ")");
    }
}

// A directory created for secrets is the owner's alone.
void ensure_private_dir(const fs::path& dir) {
    // A bare file name has an empty parent path; nothing is created and the current directory is
    // used.
    if (dir.empty()) return;
    std::error_code ec;
    // create_directories returns true only when it made something, so only a newly made directory
    // is tightened, and only the last component of the path; an existing directory keeps its mode.
    if (fs::create_directories(dir, ec)) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (ec) {
        throw KeyStoreError("creation de " + dir.string() + " impossible: " + ec.message());
    }
}

// An exclusive flock(2) held for the life of the object. Each instance opens
// its own descriptor, so it also excludes other threads of this process.
class FileLock {
  public:
    explicit FileLock(const fs::path& path) {
        // The lock file sits beside the data it guards, so its directory may not exist yet on
        // first use.
        ensure_private_dir(path.parent_path());
        // The file holds no data and only carries the lock; O_CLOEXEC keeps the descriptor out of
        // programs started with exec, so they cannot keep the lock alive after this object is
        // gone.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw KeyStoreError("verrou " + path.string() + " impossible: " + errno_text(errno));
        }
        // flock blocks until the lock is free; a signal that interrupts the wait makes it try
        // again instead of failing.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd_);
            throw KeyStoreError("verrou " + path.string() + " impossible: " + errno_text(err));
        }
    }
    // Closing the descriptor releases the lock, so no LOCK_UN call is needed.
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

// Wipes a buffer of secret bytes when it goes out of scope.
struct Wiped {
    std::string bytes;
    // sodium_memzero is used because compilers cannot drop it as a dead store before the free,
    // which they may do with a plain fill.
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

// ---- Secret Service (libsecret) -----------------------------------------------

// libsecret drags in glib, gobject and gio (about 2 MB resident and a dozen
// libraries); most installs never use the OS keyring, so it is loaded the first
// time the keyring backend is actually tried instead of by every process.
//
// The functions used, named as the libraries export them; glib's and
// gobject's come from libsecret's own dependencies, which dlsym on its handle
// searches too.
#define ORVANE_SECRET_LIB_FUNCTIONS(X) \
    X(secret_service_get_type)         \
    X(secret_service_open_sync)        \
    X(secret_service_lookup_sync)      \
    X(secret_service_store_sync)       \
    X(secret_service_clear_sync)       \
    X(secret_attributes_build)         \
    X(secret_value_new)                \
    X(secret_value_get)                \
    X(secret_value_unref)              \
    X(g_error_free)                    \
    X(g_hash_table_unref)              \
    X(g_object_unref)

// One function pointer per listed name, each typed with decltype from libsecret's own headers, so
// calls through it are type-checked even though the library is not linked. The slots stay null
// until load_secret_lib binds all of them.
struct SecretLib {
#define ORVANE_DECLARE_SLOT(name) decltype(&::name) name = nullptr;
    ORVANE_SECRET_LIB_FUNCTIONS(ORVANE_DECLARE_SLOT)
#undef ORVANE_DECLARE_SLOT
};

template <typename Fn>
void bind_symbol(void* handle, const char* name, Fn& slot) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        throw KeyStoreError(std::string("Secret Service indisponible: symbole ") + name +
                            " absent de libsecret");
    }
    // POSIX requires that a dlsym result can be converted to a function pointer like this.
    slot = reinterpret_cast<Fn>(symbol);
}

// RTLD_NOW resolves every symbol when the library loads, so a broken dependency fails here and not
// in the middle of a keyring call; RTLD_LOCAL keeps glib's symbols hidden from libraries loaded
// later.
SecretLib load_secret_lib() {
    // Never closed: gobject registers types that cannot be unloaded.
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror is read straight after the failure, before another dl call can replace its text.
        const char* why = ::dlerror();
        throw KeyStoreError(std::string("Secret Service indisponible: libsecret introuvable (") +
                            (why != nullptr ? why : "?") + ")");
    }
    SecretLib lib;
// Expands to one bind_symbol call per name in ORVANE_SECRET_LIB_FUNCTIONS, so adding a name to
// that list both declares its slot and binds it.
#define ORVANE_BIND_SLOT(name) bind_symbol(handle, #name, lib.name);
    ORVANE_SECRET_LIB_FUNCTIONS(ORVANE_BIND_SLOT)
#undef ORVANE_BIND_SLOT
    return lib;
}
#undef ORVANE_SECRET_LIB_FUNCTIONS

// A failed load throws and is tried again on the next use.
const SecretLib& secret_lib() {
    // C++ runs this initializer once, while concurrent callers wait; an exception leaves the
    // static uninitialized.
    static const SecretLib lib = load_secret_lib();
    return lib;
}

// The attributes most Secret Service clients file generic passwords under;
// the schema name is not matched, so entries other tools made with the same
// service/username pair are found too.
const SecretSchema* password_schema() {
    static const SecretSchema schema = [] {
        // Zero-initialized, so every attribute slot after the two set below has a null name, and a
        // null name is what ends the attribute list for libsecret.
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "username";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Frees the GError whenever there is one, so callers must not touch it afterwards; a null error, a
// failure libsecret reported without detail, gives "?".
std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "?";
    if (error != nullptr) secret_lib().g_error_free(error);
    return text;
}

// Deleter that releases the attribute table on every way out of a call, throws included.
struct HashTableUnref {
    void operator()(GHashTable* t) const { secret_lib().g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes attributes_for(std::string_view service, std::string_view name) {
    // Copied into std::string because the C varargs call needs NUL-terminated text, which a
    // string_view does not promise; the trailing nullptr ends the list of name and value pairs.
    const std::string s(service), n(name);
    return Attributes(secret_lib().secret_attributes_build(password_schema(), "service", s.c_str(),
                                                           "username", n.c_str(), nullptr));
}

// Owns one reference to the Secret Service proxy and drops it in the destructor; copying is
// deleted so that reference is released exactly once. Each operation is a blocking D-Bus call.
class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(SecretService* service) : service_(service) {}
    ~SecretServiceStore() override { lib_.g_object_unref(service_); }
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    // A lookup error throws, while a null value with no error is an ordinary nullopt, so callers
    // can tell a failing keyring from a key that is absent.
    std::optional<std::string> get_password(std::string_view service,
                                            std::string_view name) override {
        const Attributes attrs = attributes_for(service, name);
        GError* error = nullptr;
        SecretValue* value = lib_.secret_service_lookup_sync(service_, password_schema(),
                                                             attrs.get(), nullptr, &error);
        if (error != nullptr) throw KeyStoreError(take_error(error));
        if (value == nullptr) return std::nullopt;
        gsize length = 0;
        // The bytes belong to the SecretValue, so they are copied by length before the unref frees
        // them; embedded NUL bytes survive because the length is used.
        const gchar* bytes = lib_.secret_value_get(value, &length);
        std::string out(bytes, length);
        lib_.secret_value_unref(value);
        return out;
    }

    void set_password(std::string_view service, std::string_view name,
                      std::string_view value) override {
        const Attributes attrs = attributes_for(service, name);
        // The label is what keyring managers show to the user; lookups ignore it and match on the
        // attributes alone.
        const std::string label =
            "Password for '" + std::string(name) + "' on '" + std::string(service) + "'";
        SecretValue* secret =
            lib_.secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        GError* error = nullptr;
        const gboolean ok = lib_.secret_service_store_sync(service_, password_schema(), attrs.get(),
                                                           SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           secret, nullptr, &error);
        // The value is released before the result is checked, so it is not leaked when the next
        // line throws.
        lib_.secret_value_unref(secret);
        // Either a false return or a set error counts as failure; take_error also handles a null
        // error.
        if (!ok || error != nullptr) throw KeyStoreError(take_error(error));
    }

    bool delete_password(std::string_view service, std::string_view name) override {
        const Attributes attrs = attributes_for(service, name);
        GError* error = nullptr;
        const gboolean removed = lib_.secret_service_clear_sync(service_, password_schema(),
                                                                attrs.get(), nullptr, &error);
        if (error != nullptr) throw KeyStoreError(take_error(error));
        // False with no error means no item matched, which KeyringBackend::remove reports as an
        // absent key.
        return removed != FALSE;
    }

  private:
    // Binds to the function-local static, so the library outlives every store;
    // make_os_credential_store has already loaded it before a store can exist.
    const SecretLib& lib_ = secret_lib();
    SecretService* service_;
};

// ---- keystore.enc -----------------------------------------------------------------

static_assert(crypto_pwhash_SALTBYTES == 16);
// Together with the salt check above, these fix the file layout: a 16-byte salt, a 24-byte nonce,
// then the secretbox output (16-byte tag and ciphertext); "{}" as the store is thus 16 + 24 + 16 +
// 2 = 58 bytes.
static_assert(crypto_secretbox_NONCEBYTES == 24);
static_assert(crypto_secretbox_MACBYTES == 16);
static_assert(crypto_secretbox_KEYBYTES == 32);

constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;

// One message for every read failure, telling the user that writes are blocked rather than letting
// a store that could not be read be replaced.
std::string decrypt_error_text(std::string_view why) {
    return "keystore.enc présent mais déchiffrement/parse échoué (" + std::string(why) +
           "). Passphrase erronée ou fichier corrompu — écritures bloquées pour éviter "
           "d'écraser les clés existantes.";
}

// Derives the 32-byte secretbox key from the passphrase and a salt with Argon2id at the
// interactive limits, so every read and every write pays one derivation. The bytes are wiped on
// destruction and cannot be copied.
class Key {
  public:
    Key(std::string_view passphrase, const unsigned char* salt) {
        if (crypto_pwhash(bytes_, sizeof bytes_, passphrase.data(), passphrase.size(), salt,
                          crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE,
                          crypto_pwhash_ALG_ARGON2ID13) != 0) {
            throw KeyStoreError("dérivation Argon2id impossible (mémoire insuffisante)");
        }
    }
    ~Key() { sodium_memzero(bytes_, sizeof bytes_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    const unsigned char* data() const { return bytes_; }

  private:
    unsigned char bytes_[crypto_secretbox_KEYBYTES];
};

const unsigned char* as_uchar(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Every failure is a KeyStoreDecryptError: whatever stops us from reading the
// whole store must also stop us from writing over it. Messages describe the
// failure only, never the decrypted bytes (a JSON parser's message would
// quote them).
Json read_store(const fs::path& file, std::string_view passphrase) {
    std::optional<std::string> data;
    try {
        data = core::read_text(file);
    } catch (const std::system_error& e) {
        // Any I/O error other than a missing file, such as a permission error, is a decrypt error
        // too, so set and remove stop before reaching write_store.
        throw KeyStoreDecryptError(decrypt_error_text("lecture impossible: " + e.code().message()));
    }
    // Only a missing file is an empty store. A short one (a write cut off,
    // a truncation) is damaged like any unreadable file: reading it as empty
    // would let the next set() write over every secret it held.
    if (!data) return Json::object();
    // The smallest accepted file is 56 bytes, salt, nonce and tag with no ciphertext; it can pass
    // authentication yet decrypts to empty text, which then fails as invalid JSON.
    if (data->size() < kSaltBytes + kNonceBytes + kMacBytes) {
        throw KeyStoreDecryptError(decrypt_error_text("fichier tronqué"));
    }

    // For a 60-byte file: salt is bytes 0–15, nonce 16–39, the box 40–59, so boxed_size is 20 and
    // the plaintext 4 bytes.
    const auto* salt = as_uchar(*data);
    const auto* nonce = salt + kSaltBytes;
    const auto* boxed = nonce + kNonceBytes;
    const std::size_t boxed_size = data->size() - kSaltBytes - kNonceBytes;

    // The salt comes from the file, so the same passphrase derives the same key that wrote it.
    const Key key(passphrase, salt);
    // The plaintext is held in Wiped, so decrypted secrets are cleared on every way out, the
    // throws below included.
    Wiped plain{std::string(boxed_size - kMacBytes, '\0')};
    // A wrong passphrase and altered bytes both fail the tag check, and nothing tells them apart.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.bytes.data()), boxed,
                                   boxed_size, nonce, key.data()) != 0) {
        throw KeyStoreDecryptError(decrypt_error_text("authentification échouée"));
    }
    // With allow_exceptions false the parser returns a discarded value instead of throwing, so no
    // parser message ever carries plaintext.
    Json store = Json::parse(plain.bytes, nullptr, /*allow_exceptions=*/false);
    if (store.is_discarded()) throw KeyStoreDecryptError(decrypt_error_text("JSON invalide"));
    // Only an object is accepted, because get, set and remove treat the store as a map of names to
    // values.
    if (!store.is_object()) {
        throw KeyStoreDecryptError(decrypt_error_text("JSON qui n'est pas un objet"));
    }
    return store;
}

void write_store(const fs::path& file, std::string_view passphrase, const Json& store) {
    // A fresh random salt and nonce on every write mean a new key and nonce each time, so a nonce
    // is never reused under one key.
    std::string salt(kSaltBytes, '\0');
    std::string nonce(kNonceBytes, '\0');
    randombytes_buf(salt.data(), salt.size());
    randombytes_buf(nonce.data(), nonce.size());
    const Key key(passphrase, as_uchar(salt));

    // The text a Python json.dumps(store, ensure_ascii=False) would give.
    const Wiped plain{core::dumps_py(store, std::nullopt, /*ensure_ascii=*/false)};
    // Laid out as salt, nonce, then room for tag plus ciphertext; a 30-byte JSON text gives a 16 +
    // 24 + 16 + 30 = 86-byte file.
    Wiped out{salt + nonce + std::string(kMacBytes + plain.bytes.size(), '\0')};
    auto* boxed = reinterpret_cast<unsigned char*>(out.bytes.data()) + kSaltBytes + kNonceBytes;
    crypto_secretbox_easy(boxed, as_uchar(plain.bytes), plain.bytes.size(), as_uchar(nonce),
                          key.data());

    // The directory has to exist before the write, and a new one is made owner-only.
    ensure_private_dir(file.parent_path());
    try {
        // A crash mid-write leaves the old file: a short one would read as an
        // empty store and the next write would erase every secret.
        core::atomic_write(file, out.bytes, /*private_0600=*/true);
    } catch (const std::system_error& e) {
        throw KeyStoreError("écriture de " + file.string() + " impossible: " + e.code().message());
    }
    // The owner-only mode is applied again after the write; an error here is ignored because the
    // data is already written.
    std::error_code ignored;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ignored);
}

std::string value_text(const Json& value) {
    // set stores strings only, but any other JSON value found in the store comes back as its
    // serialized text rather than being refused.
    return value.is_string() ? value.get<std::string>() : core::dump_safe(value);
}

// ---- Default keystore ---------------------------------------------------------------

struct DefaultKeyStore {
    // Guards both fields below.
    std::mutex mutex;
    // Set by install_backend_factories; while it is empty, the OS factories are used.
    std::optional<BackendFactories> factories;
    // Built on the first get_default_keystore call and destroyed when new factories are installed.
    std::unique_ptr<KeyStore> keystore;
};

DefaultKeyStore& default_state() {
    // Made with new and never deleted, so the state survives static destruction and a late call
    // from another static destructor still finds its mutex.
    static DefaultKeyStore* state = new DefaultKeyStore();
    return *state;
}

// Where libsecret (through gio) would look for the session bus: the address
// variable, the per-user socket, or dbus-launch, which needs an X display.
// Without any of them the keyring cannot answer, and a headless daemon need
// not load the library just to learn that.
bool session_bus_possible() {
    // Any non-empty value counts; the address itself is not checked.
    if (!core::env_or("DBUS_SESSION_BUS_ADDRESS", "").empty()) return true;
    if (!core::env_or("DISPLAY", "").empty()) return true;
    const std::string runtime_dir = core::env_or("XDG_RUNTIME_DIR", "");
    std::error_code ec;
    // The error_code form of exists never throws; a runtime directory that cannot be read counts
    // as having no bus.
    return !runtime_dir.empty() && fs::exists(fs::path(runtime_dir) / "bus", ec);
}

}  // namespace

// ---- Credential store -----------------------------------------------------------------

std::unique_ptr<CredentialStore> make_os_credential_store() {
    // The bus check comes first, so the library is loaded only when a session bus might answer.
    if (!session_bus_possible()) {
        throw KeyStoreError(
            "Secret Service indisponible: aucun bus de session D-Bus (DBUS_SESSION_BUS_ADDRESS "
            "absent)");
    }
    const SecretLib& lib = secret_lib();
    GError* error = nullptr;
    // Opens a session-mode connection synchronously; on failure it returns null with the error
    // set.
    SecretService* service = lib.secret_service_open_sync(lib.secret_service_get_type(), nullptr,
                                                   SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        throw KeyStoreError("Secret Service indisponible: " + take_error(error));
    }
    // The store takes over the service reference and drops it when destroyed.
    return std::make_unique<SecretServiceStore>(service);
}

// An empty lock_file leaves set and remove with only the in-process mutex.
KeyringBackend::KeyringBackend(std::unique_ptr<CredentialStore> store, fs::path lock_file)
    : store_(std::move(store)), lock_file_(std::move(lock_file)) {}

// The index is a JSON array of names held as an ordinary password. A missing, unparsable or
// non-array index reads as empty and non-string entries are skipped; the result is sorted and
// deduplicated, which set's binary_search relies on. Errors from get_password reach the caller.
std::vector<std::string> KeyringBackend::read_index() {
    std::vector<std::string> names;
    const auto raw = store_->get_password(KEYRING_SERVICE, KEYRING_INDEX_ENTRY);
    if (!raw) return names;
    const Json index = Json::parse(*raw, nullptr, /*allow_exceptions=*/false);
    if (!index.is_array()) return names;
    for (const Json& entry : index) {
        if (entry.is_string()) names.push_back(entry.get<std::string>());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::optional<std::string> KeyringBackend::get(std::string_view name) {
    // The index entry is never returned as a secret.
    if (name == KEYRING_INDEX_ENTRY) return std::nullopt;
    try {
        return store_->get_password(KEYRING_SERVICE, name);
    } catch (const std::exception& e) {
        logger()->warn("keyring.get({}) : {}", name, e.what());
        return std::nullopt;
    }
}

void KeyringBackend::set(std::string_view name, std::string_view value) {
    // The '_' prefix is kept for internal entries such as the index, so a user secret can never
    // overwrite them.
    if (name.starts_with('_')) {
        throw KeyStoreError("Préfixe '_' réservé (key=" + std::string(name) + ")");
    }
    check_text(name, value);
    // Threads sharing this object wait on the mutex, other instances and processes on the file
    // lock; remove takes them in the same order.
    std::lock_guard guard(mutex_);
    std::optional<FileLock> lock;
    try {
        if (!lock_file_.empty()) lock.emplace(lock_file_);
        // The secret is written before the index, so if the index write fails the secret is stored
        // but not listed, and the error still reaches the caller.
        store_->set_password(KEYRING_SERVICE, name, value);
        std::vector<std::string> names = read_index();
        // Index ["A", "C"] with name "B": binary_search fails and upper_bound points at "C",
        // giving ["A", "B", "C"]. Setting "A" again leaves the order as it was, though the index
        // is still rewritten.
        if (!std::binary_search(names.begin(), names.end(), name)) {
            names.insert(std::upper_bound(names.begin(), names.end(), name), std::string(name));
        }
        store_->set_password(KEYRING_SERVICE, KEYRING_INDEX_ENTRY, core::dumps_py(Json(names)));
    } catch (const std::exception& e) {
        // Every failure, a lock error included, becomes a KeyStoreError naming the key.
        throw KeyStoreError("keyring.set(" + std::string(name) + ") : " + e.what());
    }
}

bool KeyringBackend::remove(std::string_view name) {
    // Reserved names are never user secrets; the index must not go this way.
    if (name.starts_with('_')) return false;
    std::lock_guard guard(mutex_);
    try {
        std::optional<FileLock> lock;
        if (!lock_file_.empty()) lock.emplace(lock_file_);
        // Nothing deleted means false, and the index is left untouched.
        if (!store_->delete_password(KEYRING_SERVICE, name)) return false;
        std::vector<std::string> names = read_index();
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
        store_->set_password(KEYRING_SERVICE, KEYRING_INDEX_ENTRY, core::dumps_py(Json(names)));
        return true;
    } catch (const std::exception& e) {
        logger()->warn("keyring.delete({}) : {}", name, e.what());
        return false;
    }
}

std::vector<std::string> KeyringBackend::list_keys() {
    try {
        // Lists the index, not the keyring itself, so entries that other tools filed under the
        // same service never appear.
        return read_index();
    } catch (const std::exception& e) {
        logger()->warn("keyring.list_keys : {}", e.what());
        return {};
    }
}

// ---- Encrypted file ---------------------------------------------------------------------

LibsodiumBackend::LibsodiumBackend(fs::path file, std::string passphrase)
    : file_(std::move(file)), passphrase_(std::move(passphrase)) {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) throw KeyStoreError("libsodium indisponible");
    // An empty passphrase fails here, before any file is touched, which choose_backend then
    // reports as the libsodium error.
    if (passphrase_.empty()) {
        throw KeyStoreError(
            "ORVANE_KEYSTORE_PASSPHRASE env var manquante (requise pour le backend libsodium)");
    }
}

LibsodiumBackend::~LibsodiumBackend() {
    // Only the passphrase is kept in the object; derived keys live in short-lived Key objects.
    sodium_memzero(passphrase_.data(), passphrase_.size());
}

std::optional<std::string> LibsodiumBackend::get(std::string_view name) {
    try {
        // Reads without the lock file, decrypting the whole store for each lookup; writers replace
        // the file through core::atomic_write.
        const Json store = read_store(file_, passphrase_);
        const auto it = store.find(std::string(name));
        if (it == store.end()) return std::nullopt;
        return value_text(*it);
    } catch (const KeyStoreDecryptError& e) {
        logger()->warn("keystore.get({}) : {}", name, e.what());
        return std::nullopt;
    }
}

void LibsodiumBackend::set(std::string_view name, std::string_view value) {
    check_text(name, value);
    // The lock path is the store path plus ".lock", built on a copy so file_ is unchanged; it is
    // held across the read, edit and write so two writers cannot drop each other's change.
    const FileLock lock(fs::path(file_) += ".lock");
    // read_store throws on any damage, so a wrong passphrase stops the write instead of replacing
    // the store with a single key.
    Json store = read_store(file_, passphrase_);
    store[std::string(name)] = std::string(value);
    write_store(file_, passphrase_, store);
}

bool LibsodiumBackend::remove(std::string_view name) {
    const FileLock lock(fs::path(file_) += ".lock");
    Json store = read_store(file_, passphrase_);
    // An absent name returns false without rewriting the file.
    if (!store.contains(std::string(name))) return false;
    store.erase(std::string(name));
    write_store(file_, passphrase_, store);
    return true;
}

std::vector<std::string> LibsodiumBackend::list_keys() {
    try {
        const Json store = read_store(file_, passphrase_);
        std::vector<std::string> names;
        for (const auto& [name, value] : store.items())
            names.push_back(name);
        // Sorted by byte value, like KeyringBackend's index.
        std::sort(names.begin(), names.end());
        return names;
    } catch (const KeyStoreDecryptError& e) {
        logger()->warn("keystore.list_keys : {}", e.what());
        return {};
    }
}

// ---- Choosing a backend ---------------------------------------------------------------------

fs::path default_keystore_path() {
    // Resolved from the current settings on every call.
    return core::settings().agent_dir / "security" / DEFAULT_KEYSTORE_FILE;
}

BackendFactories os_backend_factories() {
    // The factories are lambdas that build a backend only when called, so making this struct
    // touches neither the keyring nor the file.
    BackendFactories f;
    f.keyring = [] {
        return std::make_unique<KeyringBackend>(
            make_os_credential_store(), core::settings().agent_dir / "security" / "keyring.lock");
    };
    f.libsodium = [] {
        return std::make_unique<LibsodiumBackend>(default_keystore_path(),
                                                  core::env_or("ORVANE_KEYSTORE_PASSPHRASE", ""));
    };
    return f;
}

std::unique_ptr<Backend> choose_backend(std::string_view mode, const BackendFactories& factories) {
    // The mode is matched without regard to case; any other value, "auto" and empty included,
    // takes the probing path below.
    const std::string wanted = lower(mode);
    // An explicit mode calls only its own factory and lets its error through, with no fallback.
    if (wanted == "keyring") return factories.keyring();
    if (wanted == "libsodium") return factories.libsodium();

    // A store can accept writes and not give them back (a locked or
    // misconfigured keyring): only a round trip shows it works.
    std::string keyring_error;
    try {
        auto keyring = factories.keyring();
        keyring->set(HEALTH_CHECK_ENTRY, "ok");
        // Comparing the optional with "ok" fails both for nullopt and for any other value.
        if (keyring->get(HEALTH_CHECK_ENTRY) != "ok")
            throw KeyStoreError("keyring roundtrip failed");
        keyring->remove(HEALTH_CHECK_ENTRY);
        return keyring;
    } catch (const KeyStoreError& e) {
        keyring_error = e.what();
    }
    logger()->warn("Backend keyring indisponible ({}), fallback libsodium", keyring_error);
    try {
        return factories.libsodium();
    } catch (const KeyStoreError& e) {
        // Both reasons are joined so the message shows why each backend was refused.
        throw NoBackendAvailableError("Aucun backend dispo : keyring=" + keyring_error +
                                      ", libsodium=" + e.what());
    }
}

KeyStore::KeyStore(const BackendFactories& factories)
    : backend_(choose_backend(core::env_or("ORVANE_KEYSTORE_BACKEND", "auto"), factories)) {}

KeyStore::KeyStore(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Built under the mutex on the first call and reused afterwards, so the backend probe runs once
// per process. install_backend_factories destroys the instance, so a reference taken before it
// must not be used after it.
KeyStore& get_default_keystore() {
    auto& state = default_state();
    std::lock_guard lock(state.mutex);
    if (!state.keystore) {
        state.keystore =
            std::make_unique<KeyStore>(state.factories ? *state.factories : os_backend_factories());
    }
    return *state.keystore;
}

void install_backend_factories(BackendFactories factories) {
    auto& state = default_state();
    std::lock_guard lock(state.mutex);
    state.factories = std::move(factories);
    // The next get_default_keystore call rebuilds with the new factories.
    state.keystore.reset();
}

// Each factory is called and its backend thrown away at once; building one is enough to count,
// even if it would fail a round trip. Exceptions other than KeyStoreError reach the caller.
std::vector<std::string> available_backends(const BackendFactories& factories) {
    std::vector<std::string> names;
    for (const auto& [name, factory] :
         {std::pair{"keyring", factories.keyring}, std::pair{"libsodium", factories.libsodium}}) {
        try {
            factory();
            names.emplace_back(name);
        } catch (const KeyStoreError&) {
        }
    }
    return names;
}

std::optional<std::string> get_secret(std::string_view name) {
    // The first call may build the default keystore and throw NoBackendAvailableError; the three
    // wrappers below share that.
    return get_default_keystore().get(name);
}

void set_secret(std::string_view name, std::string_view value) {
    get_default_keystore().set(name, value);
}

bool delete_secret(std::string_view name) {
    return get_default_keystore().remove(name);
}

std::vector<std::string> list_secrets() {
    return get_default_keystore().list_keys();
}

// ---- Migration -------------------------------------------------------------------------

MigrationSummary migrate_env_to_keystore(const std::vector<std::string>& names, bool dry_run,
                                         KeyStore* keystore) {
    // Whatever happens below, these are secrets: `run_command`, `claude` and
    // the other programs the agent starts must not inherit them.
    for (const std::string& name : names)
        core::withhold_env_from_children(name);

    // A null keystore means the process-wide default.
    KeyStore& store = keystore != nullptr ? *keystore : get_default_keystore();
    MigrationSummary summary;
    for (const std::string& name : names) {
        const auto value = core::env(name);
        // An empty value counts as absent, so migration never stores an empty secret.
        if (!value || value->empty()) {
            summary.env_absent.push_back(name);
        } else if (store.get(name)) {
            summary.already_in_keystore.push_back(name);
        } else if (dry_run) {
            // A dry run records what would move and writes nothing.
            summary.migrated.push_back(name + " (dry-run)");
        } else {
            try {
                store.set(name, *value);
                summary.migrated.push_back(name);
                logger()->info("Migration env → keystore : {} (backend={})", name,
                               store.backend_name());
            } catch (const KeyStoreError& e) {
                // One failed name is recorded and the remaining names are still tried.
                summary.errors.push_back(name + ": " + e.what());
                logger()->warn("Migration {} échouée: {}", name, e.what());
            }
        }
    }
    return summary;
}

void migrate_secrets_at_startup(std::ostream& out) {
    // Never throws: any failure, a missing backend included, becomes one line on out, and success
    // prints only when something moved.
    try {
        const std::vector<std::string> names(EXCHANGE_SECRET_NAMES.begin(),
                                             EXCHANGE_SECRET_NAMES.end());
        const MigrationSummary summary = migrate_env_to_keystore(names);
        if (!summary.migrated.empty()) {
            out << "[Security] Migrated " << summary.migrated.size()
                << " keys to OS keystore: " << py_list(summary.migrated) << "\n";
        }
    } catch (const std::exception& e) {
        out << "[Security] Keystore migration skipped: " << e.what() << "\n";
    }
    out.flush();
}

std::optional<std::string> get_credential(std::string_view name) {
    std::optional<std::string> value;
    try {
        // Only NoBackendAvailableError is swallowed; other exceptions reach the caller.
        value = get_default_keystore().get(name);
    } catch (const NoBackendAvailableError&) {
    }
    // An empty stored value falls through to the environment, just like a missing one.
    if (value && !value->empty()) return value;
    return core::env(name);
}

// ---- orvane-keys ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kUsage =
    "Usage: orvane-keys <commande>\n"
    "  list                      noms des secrets enregistrés\n"
    "  set NOM                   enregistre NOM; la valeur est lue sur l'entrée standard\n"
    "  delete NOM                supprime NOM\n"
    "  migrate [--dry-run] [NOM...]\n"
    "                            copie les variables d'environnement (et du .env) dans le\n"
    "                            keystore; par défaut les clés des exchanges\n"
    "  backend                   backend utilisé et backends disponibles\n"
    "Variables: ORVANE_KEYSTORE_BACKEND (auto, keyring, libsodium), "
    "ORVANE_KEYSTORE_PASSPHRASE.\n";

// Shows the keystore's warnings (wrong passphrase, unreachable keyring) to the
// user and remembers that one came: a list that only looks empty because the
// file did not open must not pass for success.
class WarningSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // With the sink level at warn, info lines such as the migration log are filtered out, so only
    // warnings set warned_.
    explicit WarningSink(std::ostream& err) : err_(err) { set_level(spdlog::level::warn); }
    bool warned() const { return warned_; }
    // Lets the caller count only the warnings logged after this point.
    void forget() { warned_ = false; }

  protected:
    // base_sink calls this with its mutex held; the payload is the bare message, without time or
    // level.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        err_ << "Avertissement: " << std::string_view(msg.payload.data(), msg.payload.size())
             << "\n";
        warned_ = true;
    }
    void flush_() override { err_.flush(); }

  private:
    std::ostream& err_;
    bool warned_ = false;
};

// Adds the sink for its own lifetime and removes it when destroyed, even on a throw, so the shared
// logger stops writing to err once keys_cli returns.
class AttachedSink {
  public:
    AttachedSink(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<spdlog::sinks::sink> sink)
        : logger_(std::move(logger)), sink_(std::move(sink)) {
        logger_->sinks().push_back(sink_);
    }
    ~AttachedSink() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    AttachedSink(const AttachedSink&) = delete;
    AttachedSink& operator=(const AttachedSink&) = delete;

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

class EchoOff {
  public:
    EchoOff() {
        // When stdin is not a terminal tcgetattr fails and nothing changes; TCSAFLUSH also drops
        // input that was typed but not yet read.
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        // The saved settings are restored only if echo was actually turned off.
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

// At a terminal: one line typed without echo. Otherwise the whole input (a
// PEM key piped from a file is several lines), less one final line break.
std::string read_secret_value(std::string_view name, std::istream& in, std::ostream& err) {
    std::string value;
    // The masked prompt applies only to the real std::cin on a terminal; any other stream, such as
    // a test's stringstream, is read whole.
    if (&in == &std::cin && ::isatty(STDIN_FILENO) == 1) {
        err << "Valeur de " << name << " (saisie masquée): " << std::flush;
        {
            const EchoOff quiet;
            std::getline(in, value);
        }
        // Prints the line break that echo would have shown.
        err << "\n";
    } else {
        // Piped "abc\n" gives "abc", while "a\nb\n\n" gives "a\nb\n": only one final break is
        // removed.
        value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (value.ends_with('\n')) value.pop_back();
    }
    // A trailing carriage return goes too, so a CRLF-ended "abc\r\n" becomes "abc".
    if (value.ends_with('\r')) value.pop_back();
    return value;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    // An empty list prints as "-".
    return out.empty() ? "-" : out;
}

int usage_error(std::ostream& err, std::string_view problem) {
    err << problem << "\n" << kUsage;
    // Usage errors return 2, failures 1 and success 0.
    return 2;
}

}  // namespace

int keys_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err) {
    // Arguments are checked before the keystore is touched, so a usage error never starts a
    // backend probe.
    if (args.empty()) return usage_error(err, "Commande manquante.");
    const std::string& command = args[0];
    if (command == "help" || command == "-h" || command == "--help") {
        out << kUsage;
        return 0;
    }
    const bool known = command == "list" || command == "set" || command == "delete" ||
                       command == "migrate" || command == "backend";
    if (!known) return usage_error(err, "Commande inconnue: " + command);
    if ((command == "list" || command == "backend") && args.size() != 1) {
        return usage_error(err, "'" + command + "' ne prend pas d'argument.");
    }
    // set takes the name alone, so the value never appears in the process's argument list.
    if (command == "set" && args.size() != 2) {
        return usage_error(err,
                           "'set' prend le seul NOM: la valeur est lue sur l'entrée standard, "
                           "jamais sur la ligne de commande.");
    }
    if (command == "delete" && args.size() != 2) return usage_error(err, "'delete' prend un NOM.");

    const auto sink = std::make_shared<WarningSink>(err);
    try {
        // The agent directory and its .env, as the daemon sees them.
        core::init_settings();
        // Attached before the KeyStore is built, so warnings from the backend choice reach err as
        // well.
        const AttachedSink attached(logger(), sink);
        // Building the keystore chooses the backend; a NoBackendAvailableError ends in the catch
        // below.
        KeyStore keystore;

        if (command == "backend") {
            out << "Backend: " << keystore.backend_name() << "\n"
                << "Disponibles: " << joined(available_backends()) << "\n";
            return 0;
        }
        if (command == "list") {
            sink->forget();  // the backend choice may have warned; the listing counts
            for (const std::string& name : keystore.list_keys())
                out << name << "\n";
            // Returns 1 whenever listing logged a warning, such as a decrypt failure, even if
            // names were printed.
            return sink->warned() ? 1 : 0;
        }
        if (command == "set") {
            const std::string& name = args[1];
            // The value is held in Wiped so it is cleared when this block ends.
            Wiped value{read_secret_value(name, in, err)};
            // An empty value is refused because get_credential would treat it as missing anyway.
            if (value.bytes.empty()) {
                err << "Valeur vide pour " << name << ": rien n'est enregistré.\n";
                return 1;
            }
            keystore.set(name, value.bytes);
            out << "Secret " << name << " enregistré (backend=" << keystore.backend_name()
                << ").\n";
            return 0;
        }
        if (command == "delete") {
            if (keystore.remove(args[1])) {
                out << "Secret " << args[1] << " supprimé.\n";
                return 0;
            }
            err << "Secret " << args[1] << " absent: rien n'est supprimé.\n";
            return 1;
        }
        // migrate
        bool dry_run = false;
        std::vector<std::string> names;
        // --dry-run may appear anywhere; every other argument is a name.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--dry-run")
                dry_run = true;
            else
                names.push_back(args[i]);
        }
        if (names.empty()) names.assign(EXCHANGE_SECRET_NAMES.begin(), EXCHANGE_SECRET_NAMES.end());
        // Passes this keystore, so migration uses the backend chosen above rather than the
        // process-wide default.
        const MigrationSummary s = migrate_env_to_keystore(names, dry_run, &keystore);
        out << "Backend: " << keystore.backend_name() << "\n"
            << "Migrés: " << joined(s.migrated) << "\n"
            << "Déjà dans le keystore: " << joined(s.already_in_keystore) << "\n"
            << "Absents de l'environnement: " << joined(s.env_absent) << "\n"
            << "Erreurs: " << joined(s.errors) << "\n";
        // Any failed name makes the exit status 1, even when others moved.
        return s.errors.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        // Any exception becomes one error line with status 1; the sink is already detached, since
        // AttachedSink lived inside the try block.
        err << "Erreur: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace orvane::security
