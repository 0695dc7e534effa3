// Every keyword of the text protocol, for the generators of the fuzz
// targets.
#pragma once

#include <array>
#include <string_view>

namespace fuzz {

// Supplies the words from which the text request generator picks one by position, so reordering
// them changes what a saved fuzz input stands for. The array size must match the list: a 41st word
// without a larger size does not compile, while a size above the number of words adds empty
// keywords that can be drawn.
inline constexpr std::array<std::string_view, 40> kKeywords = {
    "get-nb-zolvix", "get-nb-usb-client", "get-nb-tcp-client", "get-zolvix-descriptor",
    "open-device", "close-device", "zolvix-tcp-assert-srst", "zolvix-usb-init-mode",
    "zolvix-usb-current-mode", "zolvix-exit-mode", "zolvix-usb-idcode",
    "zolvix-tcp-read-debug-reg", "zolvix-tcp-write-debug-reg", "zolvix-usb-trace-read",
    "zolvix-usb-get-status", "zolvix-tcp-version", "zolvix-tcp-check-voltage",
    "zolvix-usb-set-swdclk", "zolvix-usb-state", "zolvix-usb-reset", "zolvix-usb-mode-enter",
    "zolvix-usb-mode-leave", "zolvix-tcp-read-regs", "zolvix-tcp-read-reg",
    "zolvix-tcp-write-reg", "zolvix-usb-get-rw-status", "zolvix-tcp-read-mem",
    "zolvix-tcp-write-mem", "zolvix-tcp-speed", "zolvix-config-trace", "usb-refresh",
    "zolvix-blink-led", "zolvix-check", "choose-zolvix", "zolvix-tcp-init-core",
    "zolvix-tcp-close-core", "get-zolvix-chosen", "register-client", "get-version",
    "zolvix-exit",
};

}  // namespace fuzz
