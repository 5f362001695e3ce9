// The desktop companion, libexec/qen-tavik-desktop-gui: linked dynamically, it runs the desktop
// application from libqen-tavik-desktop.so (found through its run path, the directory above).
// Only the front starts it, with the front's own arguments; the entry refuses any other start.
extern "C" int tavik_run_desktop_app(int argc, char** argv);

int main(int argc, char** argv) { return tavik_run_desktop_app(argc, argv); }
