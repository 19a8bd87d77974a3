// A developer tool for checking our hub cache against other hub clients:
//   sonvera_hub_cache_tool fetch <endpoint> <cache> <repo> <revision> <file>   our client fetches the file
//   sonvera_hub_cache_tool find <cache> <repo> <revision> <file>               our lookup finds it
// Each prints the file's path on success and exits 0; errors go to stderr with status 1.
#include "managers/model/download/hub_client.h"
#include "managers/model/hub_cache.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace sonvera::models;

struct QuietProgress final : HubProgress {
    void init(std::uint64_t, std::string_view) override {}
    void update(std::uint64_t) override {}
    void finish() override {}
};

} // namespace

int main(int argc, char ** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "fetch") {
        HubClientConfig config;
        config.endpoint = args[1];
        config.cache_dir = args[2];
        config.token = read_hub_token(config.cache_dir);
        auto client = HubClient::build(std::move(config));
        if (!client) {
            std::fprintf(stderr, "%s\n", client.error().c_str());
            return 1;
        }
        QuietProgress progress;
        auto file = client->download(args[3], args[4], args[5], progress, {});
        if (!file) {
            std::fprintf(stderr, "%s\n", file.error().c_str());
            return 1;
        }
        std::printf("%s\n", file->path.c_str());
        return 0;
    }
    if (args.size() == 5 && args[0] == "find") {
        const std::vector<std::filesystem::path> roots = {args[1]};
        auto found = first_existing_file(roots, args[2], args[3], args[4]);
        if (!found) {
            std::fprintf(stderr, "not found\n");
            return 1;
        }
        std::printf("%s\n", found->c_str());
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s fetch <endpoint> <cache> <repo> <revision> <file> | find <cache> <repo> "
                 "<revision> <file>\n",
                 argv[0]);
    return 2;
}
