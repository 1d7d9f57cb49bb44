#pragma once

#include "runtime/platform_services.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace pexal::test {

// Stands in for the host's main window: keeps App's root screen in a window.
class TestRootView final : public RootView {
public:
    TestRootView() { m_window.resize(900, 640); }
    void setRootWidget(QWidget *widget) override {
        delete m_root;
        m_root = widget;
        widget->setParent(&m_window);
        widget->resize(m_window.size());
        widget->show();
        m_window.show();
    }
    QWidget *window() override { return &m_window; }
    QWidget *root() const { return m_root; }

private:
    QWidget m_window;
    QPointer<QWidget> m_root;
};

} // namespace pexal::test
