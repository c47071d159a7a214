/*
 * Keeps generic passwords in one JSON file that is read whole and written whole. A call to run
 * takes a process-wide lock, looks for the lock marker, loads the items, hands them to the
 * caller's operation and saves them only if the operation reports a change. The writer puts
 * service, account and value in Base64 and the scanner accepts nothing else between quotes, so the
 * format needs no escapes. A file that does not parse completely fails the call before the
 * operation runs, so it is not overwritten.
 */
#include "platform/security/password_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <mutex>
#include <string_view>

#include "platform/dispatch/replaceable.hpp"
#include "platform/foundation/files.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/security/bounded_file.hpp"

namespace platform::security {

namespace {

// The store file is small; anything larger is not ours.
constexpr std::size_t kMaxStoreBytes = 64u << 20;

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Sizes the buffer for whole groups of four plus the NUL, then cuts the NUL off: 5 bytes need 4 *
// ((5 + 2) / 3) + 1 = 9, the encoder returns 8, and 8 characters stay.
void appendBase64(SecretBytes& out, std::string_view bytes)
{
    const std::size_t at = out.size();
    out.resize(at + 4 * ((bytes.size() + 2) / 3) + 1);  // EVP_EncodeBlock ends with a NUL
    const int n = EVP_EncodeBlock(out.data() + at, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(at + static_cast<std::size_t>(n));
}

// Decodes strict, padded Base64 (the scanner admits only the alphabet) into wiped memory.
std::optional<SecretBytes> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // The decoder counts padding as zero bytes, so it is counted here and cut off at the end:
    // "TQ==" has padding 2, decodes to 3 bytes and is resized to the single byte "M".
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // The scanner lets '=' through at any position; this refuses it anywhere but in the last two
    // places, so "====" fails.
    if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos)
        return std::nullopt;
    SecretBytes out(text.size() / 4 * 3);
    // An empty string is a valid empty field, not an error.
    if (text.empty())
        return out;
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size())
        return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

// The result is an ordinary string, so this serves service and account; the value stays in
// SecretBytes.
std::optional<std::string> decodeText(std::string_view text)
{
    auto bytes = decodeBase64(text);
    if (!bytes)
        return std::nullopt;
    return std::string(view(*bytes));
}

// Reads the store's own JSON: objects, arrays, Base64 strings and unsigned integers, nothing else.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Consumes `c` only on a match, so a caller may probe for one character and then try another;
    // blanks before it are skipped either way.
    bool take(char c)
    {
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // The result points into the scanned text and is valid only as long as that text. The keys
    // pass the Base64 check too, since they consist of letters; a backslash ends the parse.
    bool string(std::string_view& out)
    {
        if (!take('"'))
            return false;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (!isBase64Char(text_[pos_]))
                return false;
            ++pos_;
        }
        if (pos_ == text_.size())
            return false;
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
    }
    bool number(std::uint64_t& out)
    {
        skipBlanks();
        const std::size_t start = pos_;
        out = 0;
        // Nine digits at most, so the sum cannot overflow; a tenth is left unread and fails the
        // caller's next take.
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 9)
            out = out * 10 + static_cast<std::uint64_t>(text_[pos_++] - '0');
        return pos_ > start;
    }
    bool atEnd()
    {
        skipBlanks();
        return pos_ == text_.size();
    }

private:
    void skipBlanks()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r'))
            ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Takes the three keys in any order, each exactly once: a repeated, unknown or missing key fails.
// On failure `item` may be half filled, and the caller drops it.
bool parseItem(Scanner& in, PasswordItem& item)
{
    bool service = false, account = false, value = false;
    if (!in.take('{'))
        return false;
    do {
        std::string_view key, encoded;
        if (!in.string(key) || !in.take(':') || !in.string(encoded))
            return false;
        if (key == "service") {
            auto text = decodeText(encoded);
            if (service || !text)
                return false;
            item.service = std::move(*text);
            service = true;
        } else if (key == "account") {
            auto text = decodeText(encoded);
            if (account || !text)
                return false;
            item.account = std::move(*text);
            account = true;
        } else if (key == "value") {
            auto bytes = decodeBase64(encoded);
            if (value || !bytes)
                return false;
            item.value = std::move(*bytes);
            value = true;
        } else {
            return false;
        }
    } while (in.take(','));
    return in.take('}') && service && account && value;
}

std::mutex& fileMutex()
{
    // One file per user; the agent is its only writer, so a process-wide lock serialises the calls.
    static std::mutex mutex;
    return mutex;
}

OSStatus loadFile(const std::filesystem::path& path, std::vector<PasswordItem>& items)
{
    // Only a plain file of this user is taken: anything else may not be what this store wrote.
    SecretBytes text;
    const uid_t owner = ::geteuid();
    switch (detail::readBoundedFile(path, false, kMaxStoreBytes, [owner](const struct stat& st) { return st.st_uid == owner; }, text)) {
    case detail::FileRead::Read:
        break;
    case detail::FileRead::Missing:
        // No file yet means an empty store: `items` stays as passed in, and the first change
        // creates the file.
        return errSecSuccess;
    case detail::FileRead::Refused:
    case detail::FileRead::Failed:
        return errSecIO;
    }
    // Parsed into a separate list, so `items` is untouched unless the whole text is good.
    auto parsed = detail::parsePasswordItems(view(text));
    if (!parsed)
        return errSecIO;
    items = std::move(*parsed);
    return errSecSuccess;
}

OSStatus saveFile(const std::filesystem::path& path, const std::vector<PasswordItem>& items)
{
    // Both calls here report failure as a true result. The folder must exist before the file can
    // be written into it.
    if (foundation::createDirectory(path.parent_path(), true, 0700))
        return errSecIO;
    const SecretBytes text = detail::serializePasswordItems(items);
    return foundation::writeAtomically(path, view(text), 0600) ? errSecIO : errSecSuccess;
}

dispatch::Replaceable<PasswordStore>& installed()
{
    // Never destroyed: calls may still run while the process exits.
    static auto* const store = new dispatch::Replaceable<PasswordStore>(std::make_shared<FilePasswordStore>());
    return *store;
}

}  // namespace

namespace detail {

SecretBytes serializePasswordItems(const std::vector<PasswordItem>& items)
{
    SecretBytes out = secretBytes("{\"version\":1,\"items\":[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto append = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
        append(i == 0 ? "{\"service\":\"" : ",{\"service\":\"");
        appendBase64(out, items[i].service);
        append("\",\"account\":\"");
        appendBase64(out, items[i].account);
        append("\",\"value\":\"");
        appendBase64(out, view(items[i].value));
        append("\"}");
    }
    const std::string_view end = "]}\n";
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Accepts the two top-level keys in either order; a second "version" or "items" falls through to
// the refusal, as does an unknown key.
std::optional<std::vector<PasswordItem>> parsePasswordItems(std::string_view text)
{
    Scanner in(text);
    std::vector<PasswordItem> items;
    bool version = false, list = false;
    if (!in.take('{'))
        return std::nullopt;
    do {
        std::string_view key;
        if (!in.string(key) || !in.take(':'))
            return std::nullopt;
        if (key == "version" && !version) {
            std::uint64_t number = 0;
            if (!in.number(number) || number != 1)
                return std::nullopt;
            version = true;
        } else if (key == "items" && !list) {
            if (!in.take('['))
                return std::nullopt;
            // The empty list is probed for first because the loop below demands at least one item;
            // for the same reason a trailing comma is refused.
            if (!in.take(']')) {
                do {
                    PasswordItem item;
                    if (!parseItem(in, item))
                        return std::nullopt;
                    items.push_back(std::move(item));
                } while (in.take(','));
                if (!in.take(']'))
                    return std::nullopt;
            }
            list = true;
        } else {
            return std::nullopt;
        }
    } while (in.take(','));
    if (!in.take('}') || !in.atEnd() || !version || !list)
        return std::nullopt;
    return items;
}

}  // namespace detail

std::filesystem::path FilePasswordStore::defaultPath()
{
    return foundation::homeDirectory() / "Library/Keychains/corvane-items.db";
}

OSStatus FilePasswordStore::run(KeychainCall, const Operation& operation)
{
    // Held until the operation has returned and the items are saved, so no other call's change is
    // lost in between. The mutex is shared by every FilePasswordStore and is not recursive: an
    // operation must not call run on one.
    std::lock_guard lock(fileMutex());
    const std::filesystem::path path = path_ ? *path_ : defaultPath();
    struct stat marker {};
    // Checked on each call, before the items are read; lstat does not follow links, so even a
    // dangling link locks the store.
    if (::lstat((path.string() + ".locked").c_str(), &marker) == 0)
        return errSecInteractionNotAllowed;
    std::vector<PasswordItem> items;
    if (const OSStatus status = loadFile(path, items); status != errSecSuccess)
        return status;
    bool changed = false;
    const OSStatus status = operation(items, changed);
    // Saving depends on `changed` alone, not on the operation's status; a failed save replaces
    // that status, so the caller does not take an unsaved change for a success.
    if (changed) {
        if (const OSStatus saved = saveFile(path, items); saved != errSecSuccess)
            return saved;
    }
    return status;
}

std::shared_ptr<PasswordStore> passwordStore()
{
    // The caller shares ownership, so a store it holds stays alive even if another is installed
    // meanwhile.
    return installed().get();
}

std::shared_ptr<PasswordStore> installPasswordStore(std::shared_ptr<PasswordStore> store)
{
    return installed().install(std::move(store));
}

}  // namespace platform::security
