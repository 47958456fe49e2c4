// Any text: the parser must stay inside it, and whatever it accepts must
// print and parse back to the same address, complete, and name a path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundations/fido_addr.h"
#include "foundations/outbound_name.h"

namespace {

const zorvik::domain_list& domains() {
    static const zorvik::domain_list* list = [] {
        auto* l = new zorvik::domain_list;
        auto fidonet = std::make_unique<zorvik::domain_rec>();
        fidonet->name = "fidonet";
        fidonet->path = "/fido";
        fidonet->base = "outbound";
        fidonet->zone = 2;
        auto alias = std::make_unique<zorvik::domain_rec>();
        alias->name = "fido";
        alias->alias_of = fidonet.get();
        l->push_back(std::move(fidonet));
        l->push_back(std::move(alias));
        return l;
    }();
    return *list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the bytes plus the terminator, so a read past the end is caught.
    auto text = std::make_unique<char[]>(size + 1);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';

    zorvik::fido_addr a;
    if (!zorvik::fido_addr_parse(text.get(), a, domains())) {
        if (!a.is_empty()) __builtin_trap();
        return 0;
    }
    if (a.point < 0) __builtin_trap();

    const std::string printed = zorvik::fido_addr_to_string(a);
    zorvik::fido_addr again;
    if (!zorvik::fido_addr_parse(printed.c_str(), again, domains())) __builtin_trap();
    if (zorvik::fido_addr_compare(&a, &again) != 0) __builtin_trap();
    if (std::strcmp(a.domain, again.domain) != 0) __builtin_trap();

    zorvik::fido_addr main_addr;
    main_addr.zone = 2;
    main_addr.net = 5020;
    main_addr.node = 1;
    main_addr.point = 0;
    main_addr.set_domain("fidonet");
    zorvik::fido_addr full = a;
    // Logs a warning for zones without a domain; run with -close_fd_mask=2.
    zorvik::fido_addr_complete(full, &main_addr, 1, domains());
    if (full.zone == -1 || full.net == -1 || full.node == -1 || !full.has_domain())
        __builtin_trap();
    (void)zorvik::outbound_base(full, domains(), false);
    (void)zorvik::outbound_base(full, domains(), true);
    (void)zorvik::node_dns_name(full, domains(), "root.test");
    return 0;
}
