// Feeds arbitrary bytes to the configuration reader as a configuration file,
// and to the word splitter in its host-list form. Any crash, sanitizer
// report, or process end (a fatal log message) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/logging.h"
#include "fuzz_tree.h"

namespace {

zorvik_fuzz::scratch_tree* tree = nullptr;
std::string scratch_file;

void setup() {
    static zorvik_fuzz::scratch_tree work("zorvik-config-fuzz", {"work"});
    tree = &work;
    // Relative paths of the input (include, log, directories) stay in here.
    if (chdir(tree->path("work").c_str()) != 0) std::abort();
    scratch_file = tree->path("work") + "/fuzz.conf";
    // A configuration in force: log keywords then leave the logger alone.
    zorvik::config_install(new zorvik::config_set{});
    zorvik::log_configure(-5, -5, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    // What an earlier input made (log files, directories) is gone.
    tree->clear();
    const std::string text(reinterpret_cast<const char*>(data), size);

    FILE* f = std::fopen(scratch_file.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    zorvik::config_release(zorvik::config_read(scratch_file));

    zorvik::split_options hosts;
    hosts.separators = ",;";
    hosts.comments = false;
    hosts.environment = false;
    hosts.max_words = -1;
    (void)zorvik::config_split_words(text, hosts);
    return 0;
}
