// Reads URL texts, one JSON string per line, and prints for each what this program makes of
// it: the parsed scheme, host and port, and the navigation filter's verdict for a given hosted
// origin. The differential test holds these against a WHATWG URL parser.
#include <iostream>
#include <string>

#include "base/json.hpp"
#include "base/url.hpp"
#include "filter/navigation.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: url_verdicts <hosted origin>  (URLs as JSON strings on stdin)\n";
        return 2;
    }
    const std::string hosted_origin = argv[1];
    std::string line;
    while (std::getline(std::cin, line)) {
        auto text = qm::parse_json(line);
        if (!text || !text->is_string()) {
            std::cerr << "not a JSON string: " << line << "\n";
            return 2;
        }
        const std::string url_text = text->get<std::string>();
        qm::Json out = qm::Json::object();
        if (auto url = qm::Url::parse(url_text)) {
            out["scheme"] = url->scheme;
            out["host"] = url->host;
            out["port"] = url->port ? std::to_string(*url->port) : std::string();
        } else {
            out["error"] = url.error().message;
        }
        auto verdict = qm::filter::judge_navigation(url_text, hosted_origin);
        out["allow"] = verdict.decision == qm::shell::NavigationDecision::allow;
        out["open"] = verdict.open_externally;
        std::cout << out.dump() << "\n";
    }
    return 0;
}
