#pragma once

#include <QString>

#include <functional>

namespace pexal {

// The web view's keyboard focus as the home page holds it: requests go to
// whatever the page attached (the web view, once it exists) until disposed.
class FocusNode final {
public:
    explicit FocusNode(QString debugLabel) : m_debugLabel(std::move(debugLabel)) {}

    const QString &debugLabel() const { return m_debugLabel; }
    bool isDisposed() const { return m_disposed; }

    void attach(std::function<void()> takeFocus) { m_takeFocus = std::move(takeFocus); }
    void requestFocus() const {
        if (!m_disposed && m_takeFocus)
            m_takeFocus();
    }
    void dispose() {
        m_disposed = true;
        m_takeFocus = nullptr;
    }

private:
    QString m_debugLabel;
    std::function<void()> m_takeFocus;
    bool m_disposed = false;
};

} // namespace pexal
