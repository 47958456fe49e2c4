// Error texts of the Windows build: the system's message table for Win32
// codes (cached, as asking for a message is slow), and a fixed table for the
// Windows Sockets codes, all behind "{W32 API error <code>} ".
#include "platform/errors.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/windows/error_table.h"
#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

struct cached_text {
    unsigned code;
    std::string text;
    const cached_text* next;
};

// Newest first. Entries are published whole and never change or go away,
// so readers walk the list without the lock.
std::atomic<const cached_text*> cache_head{nullptr};
std::mutex cache_lock;

const cached_text* find_cached(const cached_text* head, unsigned code) {
    for (const cached_text* e = head; e != nullptr; e = e->next) {
        if (e->code == code) return e;
    }
    return nullptr;
}

std::string prefix(unsigned code) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{W32 API error %u} ", code);
    return buf;
}

std::string system_message(unsigned code) {
    char* message = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message),
        0, nullptr);
    if (n == 0 || message == nullptr) return prefix(code) + "Unknown Win32API error";
    // The console shows the OEM code page.
    CharToOemBuffA(message, message, n);
    std::string text(message, n);
    LocalFree(message);
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return prefix(code) + text;
}

}  // namespace

std::string system_error_text(int code) {
    const unsigned u = static_cast<unsigned>(code);
    if (const cached_text* e = find_cached(cache_head.load(std::memory_order_acquire), u))
        return e->text;
    std::lock_guard<std::mutex> guard(cache_lock);
    const cached_text* head = cache_head.load(std::memory_order_acquire);
    if (const cached_text* e = find_cached(head, u)) return e->text;
    auto* entry = new (std::nothrow) cached_text{u, system_message(u), head};
    if (entry == nullptr) return "Unknown W32 API error";
    cache_head.store(entry, std::memory_order_release);
    return entry->text;
}

std::string socket_error_text(int code) {
    if (const char* text = windows::socket_error_description(code)) {
        return prefix(static_cast<unsigned>(code)) + text;
    }
    return system_error_text(code);
}

// getaddrinfo and getnameinfo report Windows Sockets codes.
std::string resolver_error_text(int code) {
    return socket_error_text(code);
}

}  // namespace zorvik::platform
