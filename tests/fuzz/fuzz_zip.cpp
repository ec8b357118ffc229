// Extraction of update archives. Each input is extracted into a fresh folder a few levels down
// a private tree; afterwards the tree may hold nothing but that folder's contents, and no
// symbolic link at all: the updater never makes one. An entry that climbs out by a few levels
// lands in the tree and is caught here.
#include <unistd.h>

#include <filesystem>

#include "tests/fuzz/fuzz_support.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
    fs::path root;  // private to this process
    fs::path out;   // root/a/b/c/out, the extraction folder
};

const Sandbox& sandbox() {
    static const Sandbox box = [] {
        Sandbox b;
        b.root = fs::temp_directory_path() / ("qm-fuzz-zip-" + std::to_string(getpid()));
        fs::remove_all(b.root);
        b.out = b.root / "a" / "b" / "c" / "out";
        fs::create_directories(b.out);
        b.root = fs::canonical(b.root);
        b.out = b.root / "a" / "b" / "c" / "out";
        std::atexit([] { fs::remove_all(sandbox().root); });
        return b;
    }();
    return box;
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Returns whether the extraction left anything behind.
bool check_tree(const Sandbox& box, std::string_view input) {
    using qm::fuzz::require;
    bool written = false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(box.root, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        bool ancestor = box.out.string().starts_with(path.string() + "/");
        require(ancestor || path == box.out || inside(path, box.out),
                "extraction writes nothing outside its folder", path.string());
        written = written || inside(path, box.out);
        require(!it->is_symlink(), "extraction makes no symbolic link",
                path.string() + " -> " + fs::read_symlink(path, ec).string());
    }
    require(!ec, "the extraction folder can be listed", input.substr(0, 64));
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Sandbox& box = sandbox();
    std::string_view input = qm::fuzz::as_text(data, size);
    (void)qm::updater::extract_zip(
        std::span(reinterpret_cast<const unsigned char*>(input.data()), input.size()), box.out);
    // Most inputs are refused before anything is written; the folder then stays for the next.
    if (!check_tree(box, input))
        return 0;
    std::error_code ec;
    fs::remove_all(box.root / "a", ec);
    fs::create_directories(box.out, ec);
    qm::fuzz::require(!ec, "the sandbox can be reset");
    return 0;
}
