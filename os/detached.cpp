#include "os/detached.hpp"

namespace qm::os {

std::vector<std::string> split_windows_arguments(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    bool in_quotes = false;
    bool have_arg = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if ((c == ' ' || c == '\t') && !in_quotes) {
            if (have_arg)
                out.push_back(std::move(current));
            current.clear();
            have_arg = false;
            ++i;
        } else if (c == '\\') {
            size_t run = 0;
            while (i + run < line.size() && line[i + run] == '\\')
                ++run;
            have_arg = true;
            if (i + run < line.size() && line[i + run] == '"') {
                current.append(run / 2, '\\');
                if (run % 2 == 1) {
                    current += '"';
                    i += run + 1;
                } else {
                    i += run;
                }
            } else {
                current.append(run, '\\');
                i += run;
            }
        } else if (c == '"') {
            have_arg = true;
            if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                in_quotes = !in_quotes;
                ++i;
            }
        } else {
            current += c;
            have_arg = true;
            ++i;
        }
    }
    if (have_arg)
        out.push_back(std::move(current));
    return out;
}

}  // namespace qm::os
