#include "tools/http/access.h"

#include "tools/http/http_server.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace tools::http {
namespace {

// Enough to be told apart from others' for a year of scrapes, short
// enough to paste.
constexpr std::size_t kShortestToken = 16;
// Bounds the memory and the search: each request with Basic credentials may compare against this
// many digests.
constexpr std::size_t kRememberedHeaders = 32;

std::array<unsigned char, 32> digestOf(const std::string& text)
{
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, which == would not.
bool sameDigest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b)
{
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The file's lines, and a warning if others than its owner may read it.
std::vector<std::string> linesOf(const std::string& option, const std::string& path, std::vector<std::string>& said)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw HttpError(option + ": " + path + " cannot be read: " + std::strerror(errno));
    // Opening a folder as a stream can succeed on Linux and then read as an empty file, so it is
    // refused here with a clearer message.
    if (S_ISDIR(info.st_mode))
        throw HttpError(option + ": " + path + " is a folder, not a file");
    std::ifstream in(path);
    if (!in)
        throw HttpError(option + ": " + path + " cannot be read: " + std::strerror(errno));
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        said.push_back(option + ": " + path + " can be read by other users (mode " + mode +
                       "); keep it to its owner: chmod 600 " + path);
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Files with Windows line ends would otherwise carry the \r into the hash or token, and
        // nothing would match.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// "Basic BASE64" or "Bearer TOKEN": what follows the scheme, if it is the
// one asked for (its name in any case, as the standard has it).
std::string credentialsOf(const HttpRequest& request, const std::string& scheme)
{
    const std::string given = request.header("authorization");
    // The size is checked first, so neither the index nor the comparison reads past the end. The
    // space must follow at once: "Basicx abc" is not Basic.
    if (given.size() <= scheme.size() || given[scheme.size()] != ' ' ||
        !std::equal(scheme.begin(), scheme.end(), given.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); }))
        return "";
    // Several spaces may follow the scheme; a header with nothing after them counts as no
    // credentials.
    const auto from = given.find_first_not_of(' ', scheme.size());
    return from == std::string::npos ? "" : given.substr(from);
}

std::string base64Decoded(const std::string& text)
{
    // Only padded text is taken. Refusing the empty string also keeps the look at the last two
    // characters below within the text.
    if (text.empty() || text.size() % 4 != 0)
        return "";
    std::string out(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0)
        return "";
    // The decoder counts the padding as bytes.
    const std::size_t padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    // "YTo=" decodes to 3 bytes by the decoder's count; less one for the padding, that leaves the
    // 2 of "a:".
    out.resize(static_cast<std::size_t>(size) - padding);
    return out;
}

// A hash's method and cost, without its salt and digest: "$y$j9T$",
// "$6$rounds=9000$", "$2b$12$".
std::string settingOf(const std::string& hash)
{
    if (hash.rfind("$2", 0) == 0) {
        const auto third = hash.find('$', hash.find('$', 1) + 1);
        return hash.substr(0, third + 1);
    }
    const auto digest = hash.rfind('$');
    const auto salt = digest == 0 || digest == std::string::npos ? std::string::npos : hash.rfind('$', digest - 1);
    return salt == std::string::npos ? hash : hash.substr(0, salt + 1);
}

// How long checking a password against `hash` takes: the least of a few
// tries, which a busy moment does not lengthen.
std::chrono::steady_clock::duration costOf(const std::string& hash)
{
    auto least = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
        crypt_data work{};
        const auto from = std::chrono::steady_clock::now();
        crypt_rn("not the password", hash.c_str(), &work, sizeof work);
        least = std::min(least, std::chrono::steady_clock::now() - from);
    }
    return least;
}

// A setting of the same method as `hash` at the method's default cost.
std::optional<std::string> defaultSettingOf(const std::string& hash)
{
    const auto second = hash.find('$', 1);
    if (hash.empty() || hash[0] != '$' || second == std::string::npos)
        return std::nullopt;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(hash.substr(0, second + 1).c_str(), 0, nullptr, 0, setting, sizeof setting) == nullptr)
        return std::nullopt;
    return std::string(setting);
}

std::string millisecondsText(std::chrono::steady_clock::duration took)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", std::chrono::duration<double, std::milli>(took).count());
    return text;
}

struct Timed {
    std::string hash;
    std::string name;  // the first user of this method and cost
    std::chrono::steady_clock::duration took{};
};

// Each method and cost in the file, timed once.
template <typename Users>
std::map<std::string, Timed> timedOf(const Users& users)
{
    std::map<std::string, Timed> timed;
    for (const auto& user : users) {
        Timed& setting = timed[settingOf(user.hash)];
        if (setting.hash.empty())
            setting = {user.hash, user.name, costOf(user.hash)};
    }
    return timed;
}

// Of the users' hashes, the one that takes longest to check.
std::string slowestOf(const std::map<std::string, Timed>& timed)
{
    const auto slowest = std::max_element(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
        return a.second.took < b.second.took;
    });
    return slowest->second.hash;
}

// Wrong guesses from one address that are checked at once; beyond, each
// waits twice as long as the one before, up to a minute.
constexpr int kFreeGuesses = 3;
constexpr std::chrono::seconds kLongestWait{60};
constexpr std::size_t kGuessersKept = 4096;

}  // namespace

Access::Access(const std::string& usersFile, const std::string& tokenFile)
{
    if (!usersFile.empty()) {
        const std::string option = "--http-auth";
        const auto lines = linesOf(option, usersFile, said);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const std::string& line = lines[k];
            if (line.empty())
                continue;
            const std::string place = option + ": " + usersFile + " line " + std::to_string(k + 1) + ": ";
            const auto colon = line.find(':');
            if (colon == 0 || colon == std::string::npos)
                throw HttpError(place + "each line is NAME:HASH, a user's name and the hash of their password");
            User user{line.substr(0, colon), line.substr(colon + 1)};
            if (std::any_of(users.begin(), users.end(), [&](const User& known) { return known.name == user.name; }))
                throw HttpError(place + "user '" + user.name + "' is named twice");
            const int check = crypt_checksalt(user.hash.c_str());
            if (check == CRYPT_SALT_METHOD_LEGACY || check == CRYPT_SALT_TOO_CHEAP)
                throw HttpError(place + "the hash of '" + user.name + "' is of a method too weak to be kept; make "
                                "one with: mkpasswd -m yescrypt, or openssl passwd -6");
            if (check != CRYPT_SALT_OK)
                throw HttpError(place + "the hash of '" + user.name + "' is not one crypt(3) knows (the password "
                                "itself?); make one with: mkpasswd -m yescrypt, or openssl passwd -6");
            users.push_back(std::move(user));
        }
        if (users.empty())
            throw HttpError(option + ": " + usersFile + " names no user: write a line NAME:HASH for each");
        const auto timed = timedOf(users);
        slowestHash = slowestOf(timed);
        // A cost well below the method's default lets a guesser try that
        // many more passwords a second.
        for (const auto& [setting, user] : timed) {
            const auto standard = defaultSettingOf(user.hash);
            if (!standard || settingOf(*standard + "$digest") == setting)
                continue;
            const auto usual = costOf(*standard);
            if (user.took * 2 < usual)
                said.push_back(option + ": " + usersFile + ": the hash of '" + user.name +
                               "' costs less than its method's default (" + millisecondsText(user.took) +
                               " against " + millisecondsText(usual) +
                               " to check a password): a guesser may try that many more a second; make it anew with: "
                               "mkpasswd -m yescrypt");
        }
    }
    if (!tokenFile.empty()) {
        const std::string option = "--metrics-token";
        const auto lines = linesOf(option, tokenFile, said);
        const std::string token = lines.empty() ? "" : lines.front();
        if (token.size() < kShortestToken || token.find_first_of(" \t") != std::string::npos)
            throw HttpError(option + ": " + tokenFile + " must hold a token of at least " +
                            std::to_string(kShortestToken) + " characters and no space on its first line; make one "
                            "with: openssl rand -hex 32 > " + tokenFile);
        tokenDigest = digestOf(token);
        tokenGiven = true;
    }
}

bool Access::passwordRight(const std::string& name, const std::string& password) const
{
    const auto user = std::find_if(users.begin(), users.end(), [&](const User& known) { return known.name == name; });
    // A name that is not there costs the slowest hash of the file: the
    // time of an answer does not tell which names are.
    const std::string& hash = user != users.end() ? user->hash : slowestHash;
    const std::lock_guard<std::mutex> one(hashing);
    crypt_data work{};
    const char* worked = crypt_rn(password.c_str(), hash.c_str(), &work, sizeof work);
    const bool right = worked != nullptr && std::strlen(worked) == hash.size() &&
                       CRYPTO_memcmp(worked, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(&work, sizeof work);
    return right && user != users.end();
}

Access::UserCheck Access::userCheck(const HttpRequest& request) const
{
    UserCheck check;
    if (users.empty())
        return check;
    const std::string given = credentialsOf(request, "Basic");
    if (given.empty())
        return check;
    // Remembered as what they decode to: one credential however its
    // base64 is spelled.
    std::string decoded = base64Decoded(given);
    const Digest credential = digestOf(decoded);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const Digest& known : rightHeaders)
            if (sameDigest(known, credential)) {
                OPENSSL_cleanse(decoded.data(), decoded.size());
                check.allowed = true;
                return check;
            }
        const auto now = std::chrono::steady_clock::now();
        if (const auto found = guesses.find(request.client); found != guesses.end() && found->second.until > now) {
            OPENSSL_cleanse(decoded.data(), decoded.size());
            check.retryAfter = std::chrono::ceil<std::chrono::seconds>(found->second.until - now);
            return check;
        }
    }
    const auto colon = decoded.find(':');
    check.allowed = colon != std::string::npos && decoded.find('\0') == std::string::npos &&
                    passwordRight(decoded.substr(0, colon), decoded.substr(colon + 1));
    OPENSSL_cleanse(decoded.data(), decoded.size());
    const std::lock_guard<std::mutex> lock(mutex);
    if (check.allowed) {
        if (rightHeaders.size() >= kRememberedHeaders)
            rightHeaders.clear();
        rightHeaders.push_back(credential);
        guesses.erase(request.client);
        return check;
    }
    const auto now = std::chrono::steady_clock::now();
    if (guesses.size() >= kGuessersKept) {
        for (auto at = guesses.begin(); at != guesses.end();)
            at = at->second.until <= now ? guesses.erase(at) : std::next(at);
        if (guesses.size() >= kGuessersKept)
            guesses.clear();
    }
    // The box itself is not held back: a proxy on it brings every client,
    // its owner's among them.
    if (fromTheBox(request.client))
        return check;
    Guesses& wrong = guesses[request.client];
    if (++wrong.wrong > kFreeGuesses)
        wrong.until = now + std::min(std::chrono::seconds(1LL << std::min(wrong.wrong - kFreeGuesses - 1, 6)),
                                     kLongestWait);
    return check;
}

std::string Access::userNamed(const HttpRequest& request)
{
    std::string decoded = base64Decoded(credentialsOf(request, "Basic"));
    const std::string name = decoded.substr(0, decoded.find(':'));
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return name;
}

bool Access::sameUserIn(const std::string& name, const Access& newer) const
{
    const auto of = [&name](const std::vector<User>& users) {
        return std::find_if(users.begin(), users.end(), [&](const User& user) { return user.name == name; });
    };
    const auto before = of(users), after = of(newer.users);
    return before != users.end() && after != newer.users.end() && before->hash == after->hash;
}

bool Access::tokenAllowed(const HttpRequest& request) const
{
    if (!tokenGiven)
        return false;
    const std::string given = credentialsOf(request, "Bearer");
    // Comparing digests gives both sides 32 bytes, whatever the length of the token sent.
    return !given.empty() && sameDigest(digestOf(given), tokenDigest);
}

}  // namespace tools::http
