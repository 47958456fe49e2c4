// The links of the generated outbound trees of the benches: link i's
// address (80 % nodes of zone 2, 10 % of zone 3, 10 % points of zone 2), its
// node line, and the outbound base path of its files in the standard layout
// (point directories made as needed), with the default zone's outbound in
// "out" and zone 3's in "out.003".
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace zorvik::bench {

struct bench_link {
    int zone, net, node, point;

    explicit bench_link(int i)
        : zone(i % 10 == 8 ? 3 : 2),
          net(100 + i / 100),
          node(i % 100 + 1),
          point(i % 10 == 9 ? 1 + i % 7 : 0) {}

    // "node Z:N/F[.P] host<i>.example"
    std::string node_line(int i) const {
        std::string line =
            "node " + std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
        if (point) line += "." + std::to_string(point);
        return line + " host" + std::to_string(i) + ".example\n";
    }

    std::string stem(const std::filesystem::path& dir) const {
        char name[64];
        std::filesystem::path base = dir / (zone == 2 ? "out" : "out.003");
        std::snprintf(name, sizeof name, "%04x%04x", net, node);
        if (point) {
            base /= std::string(name) + ".pnt";
            std::filesystem::create_directories(base);
            std::snprintf(name, sizeof name, "%08x", point);
        }
        return (base / name).string();
    }
};

}  // namespace zorvik::bench
