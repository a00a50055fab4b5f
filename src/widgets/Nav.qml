pragma Singleton
import QtQuick

// The one navigation stack and the transient message bar, reachable from every view.
QtObject {
    property var stack: null
    property var messageBar: null

    // Pushes a screen (a Component or a URL) with its initial properties.
    function push(screen, props) { return stack.push(screen, props || {}) }
    function pop() { return stack.depth > 1 ? stack.pop() : null }
    // Replaces the current route.
    function replace(screen, props) { return stack.replace(stack.currentItem, screen, props || {}) }
    // Replaces the whole stack with one route (sign-out, revoked device).
    function resetTo(screen, props) { return stack.replace(null, screen, props || {}) }
    // Shows a transient message; 4 seconds unless told otherwise.
    function showMessage(text, durationMs) {
        if (messageBar)
            messageBar.show(text, durationMs === undefined ? 4000 : durationMs, false)
    }
    // The same on a dark red background, for failures.
    function showError(text, durationMs) {
        if (messageBar)
            messageBar.show(text, durationMs === undefined ? 4000 : durationMs, true)
    }
}
