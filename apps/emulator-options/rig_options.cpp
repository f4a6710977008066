/*
 * Turns the rig options of a command line into one emulator description per DAC. Parsing fills a
 * Rig through callbacks that hold a reference to it, so the Rig must outlive the parse. The usage
 * check then refuses what no single option can judge alone, and the expansion into DACs comes
 * last. That expansion repeats none of the checks: given both a count and addresses, it would
 * append the loopback addresses to the others.
 */
#include "rig_options.h"

#include "description_options.h"

#include <quorvane_cli/cli.h>

#include <algorithm>
#include <set>

namespace quorvane_dac_emulator::options {

namespace {

namespace cli = quorvane_cli;
namespace net = quorvane_base::net;

}

void add_rig_options(CLI::App& app, Rig& rig)
{
    // The upper bound also keeps k within one byte, which rig_dacs relies on when it casts k into
    // the last part of 127.0.0.k.
    cli::configure(app.add_option_function<std::uint64_t>(
                       "--dacs", [&rig](std::uint64_t count) { rig.dacs = count; },
                       "run N DACs, on 127.0.0.1 to 127.0.0.N, DAC k with the MAC address plus "
                       "k - 1 (default: one, on every interface)"),
        "N", GROUP)
        ->check(cli::whole(1, MOST_DACS));
    cli::configure(app.add_option_function<std::vector<std::string>>(
                       "--address",
                       [&rig](const std::vector<std::string>& texts) {
                           // Dereferencing the parse result relies on the ipv4_address() check,
                           // which CLI11 runs before this callback.
                           for (const std::string& text : texts)
                               rig.addresses.push_back(*net::Ipv4Address::parse(text));
                       },
                       "run a DAC on this address of this machine; once per DAC, instead of "
                       "--dacs"),
        "ADDRESS", GROUP)
        ->check(ipv4_address())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::optional<std::string> rig_usage_error(const Rig& rig)
{
    if (rig.dacs && !rig.addresses.empty())
        return "give either --dacs or --address, not both";
    if (rig.addresses.size() > MOST_DACS)
        return "--address given " + std::to_string(rig.addresses.size()) + " times, for at most "
            + std::to_string(MOST_DACS) + " DACs";
    std::set<net::Ipv4Address> seen;
    for (const net::Ipv4Address& address : rig.addresses) {
        if (!seen.insert(address).second)
            return "--address " + address.to_string() + " is given twice";
    }
    return std::nullopt;
}

quorvane::dac::MacAddress mac_plus(quorvane::dac::MacAddress mac_address, std::uint64_t offset)
{
    auto bytes = mac_address.to_array();
    std::uint64_t carry = offset;
    // Works from the last byte, the lowest, with the whole offset as the first carry. 9A:FF plus 1
    // gives 0x100 there: 00 is written, 1 is carried, and the next byte becomes 9B. A carry left
    // after the first byte is dropped, which makes the address wrap.
    for (std::size_t i = bytes.size(); i-- > 0 && carry != 0;) {
        carry += bytes[i];
        bytes[i] = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;
    }
    return quorvane::dac::MacAddress(bytes);
}

std::vector<RigDac> rig_dacs(const Description& description, const Rig& rig, bool broadcast_given)
{
    std::vector<net::Ipv4Address> addresses = rig.addresses;
    std::string origin = "--address";
    if (rig.dacs) {
        origin = "--dacs " + std::to_string(*rig.dacs);
        for (std::uint64_t k = 1; k <= *rig.dacs; ++k)
            addresses.push_back(net::Ipv4Address { { 127, 0, 0, static_cast<std::uint8_t>(k) } });
    }
    if (addresses.empty())
        return { RigDac { description, {} } };

    std::vector<RigDac> dacs;
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        Description each = description;
        each.address = addresses[k];
        each.mac_address = mac_plus(description.mac_address, k);
        // Derived from the address just set, so this has to follow that assignment.
        if (!broadcast_given)
            each.broadcast_ip = default_broadcast_ip(each.address);
        dacs.push_back(RigDac { each, origin });
    }
    return dacs;
}

}
