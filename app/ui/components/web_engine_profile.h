#pragma once

class QWebEngineProfile;

namespace pexal {

class HomeWebPage;

// The application's one persistent web profile, under the support directory.
QWebEngineProfile *webEngineProfile();

// Starts the web engine (profile, page and renderer process) ahead of time,
// so its start-up overlaps the splash's work instead of following it.
void prewarmWebEngine();

// The page made by prewarmWebEngine(), or null; the caller takes ownership.
HomeWebPage *takePrewarmedPage();

} // namespace pexal
