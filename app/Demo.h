#pragma once
#include <string>

struct AppPaths;
struct ConnectionSettings;

/// Fills a freshly created profile database with sample dictionaries and a dozen profiles with
/// photos, and puts the sample templates, a Velmora.ini with navigation fragments and out/
/// (with engaged.jpg and er_right.gif) into AppPath, all text in Windows-1251; a file that
/// is already there (the user's own settings or templates) is left as it is. Throws.
void InstallDemo(const AppPaths& paths, const ConnectionSettings& connection);

/// The demo's photos, drawn at run time (no display needed): JPEG bytes.
std::string DemoPortraitJpeg(int profile, int photo, int width, int height, int hairTone);
std::string DemoEngagedJpeg();
