#pragma once

#include <Qt>

#include <QLatin1String>
#include <optional>

namespace pexal {

// A key the host handles itself instead of the page: pressed with exactly
// these modifiers, it sends `method` on the host channel and is swallowed.
// Qt reports macOS's Command key as ControlModifier, so Ctrl+R here is
// Command+R there.
struct HostKeyRule {
    int key;
    Qt::KeyboardModifiers modifiers;
    QLatin1String method;
};

inline constexpr HostKeyRule hostKeyRules[] = {
    {Qt::Key_R, Qt::ControlModifier, QLatin1String("reloadWebView")},
};

// The method a key press asks for, or none when it goes to the page. Any
// extra modifier, Caps Lock included, lets the key through.
inline std::optional<QLatin1String> hostMethodForKey(int key, Qt::KeyboardModifiers modifiers, bool capsLock) {
    if (capsLock)
        return std::nullopt;
    for (const HostKeyRule &rule : hostKeyRules)
        if (rule.key == key && rule.modifiers == modifiers)
            return rule.method;
    return std::nullopt;
}

} // namespace pexal
