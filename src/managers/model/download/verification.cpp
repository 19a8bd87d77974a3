/*
 * Decides whether a finished download may be kept, by hashing it from disk and comparing digests.
 * run_verification puts events around verify_download, which calls file_sha256 to stream the file
 * through Sha256. Failures travel back as text in std::unexpected, and both an unreadable file and
 * a mismatch delete the file first.
 */
#include "managers/model/download/verification.h"

#include "managers/model/download/download_log.h"
#include "managers/model/download/sha256.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

namespace sonvera::models {
namespace {

std::string verification_errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Closes the file on every way out of file_sha256, including the early error returns.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::expected<std::string, std::string> file_sha256(const std::filesystem::path & path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return std::unexpected(verification_errno_text(errno));
    std::vector<std::byte> buffer(65536);
    Sha256 hash;
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the call before any data was read, so trying again loses
            // nothing.
            if (errno == EINTR)
                continue;
            return std::unexpected(verification_errno_text(errno));
        }
        if (got == 0)
            break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    return hash.finish_hex();
}

std::expected<void, std::string> verify_download(const std::filesystem::path & path,
                                                 const std::optional<std::string> & expected_sha256,
                                                 const std::string & model_id) {
    if (!expected_sha256)
        return {};
    auto digest = file_sha256(path);
    // A failed removal is ignored so that the caller still gets the verification error, which is
    // the one that matters.
    std::error_code ignored;
    if (!digest) {
        std::filesystem::remove(path, ignored);
        return std::unexpected(fmt::format("Failed to verify download for model {}: {}. Please retry.",
                                           model_id, digest.error()));
    }
    // The comparison is case-sensitive and the computed digest is lowercase, so an expected digest
    // in uppercase counts as a mismatch and costs the file.
    if (*digest == *expected_sha256) {
        download_log().info("SHA256 verified for model {}", model_id);
        return {};
    }
    download_log().warn("SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected_sha256,
                        *digest);
    std::filesystem::remove(path, ignored);
    return std::unexpected(
        fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

std::expected<void, std::string> run_verification(const std::filesystem::path & path,
                                                  const std::optional<std::string> & expected_sha256,
                                                  const std::string & model_id,
                                                  const DownloadEventSink & sink) {
    sink(VerificationStarted{});
    std::expected<void, std::string> verified;
    // Exceptions, for example from a failed buffer allocation, become an ordinary error here, and
    // returning early leaves out the completed event.
    try {
        verified = verify_download(path, expected_sha256, model_id);
    } catch (const std::exception & e) {
        return std::unexpected(fmt::format("SHA256 task panicked: {}", e.what()));
    }
    if (!verified)
        return verified;
    sink(VerificationCompleted{});
    return {};
}

} // namespace sonvera::models
