// Loaded only into the private shell of the desktop tests. The tests drive the shell the way
// a user does (pointer, panel, app menu) through org.gnome.Shell.Eval, which answers only in
// unsafe mode; the shell of this release has no command-line switch for it.
function init() {}

function enable() {
    global.context.unsafe_mode = true;
}

function disable() {}
