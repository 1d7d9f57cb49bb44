#pragma once

class QWebEngineProfile;

namespace pexal {

class HomeWebPage;

// The application's one persistent web profile, under the support directory.
QWebEngineProfile *webEngineProfile();

// Starts the web engine (profile and a page) ahead of time, so its start-up
// overlaps the splash's work instead of following it. Does nothing once the
// engine has been started, here or by a web view.
void prewarmWebEngine();

// The page made by prewarmWebEngine(), or null; the caller takes ownership.
HomeWebPage *takePrewarmedPage();

} // namespace pexal
