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
    // Opens a dialog or sheet that must outlive the screen asking for it (the call-ended
    // dialog stands over the page the room returned to). It is made here, in the
    // navigation's own context, and destroyed once closed.
    function openDetached(component, props) {
        if (!stack)
            return null
        var popup = component.createObject(stack, props || {})
        if (!popup)
            return null
        // (When the whole window goes, a popup may report closing after its engine is gone.)
        popup.closed.connect(popup, function() { if (this && typeof this.destroy === "function") this.destroy() })
        popup.open()
        return popup
    }
    // Runs `action` once the stack has finished its current transition.
    function afterTransition(action) {
        if (!stack || !stack.busy) {
            action()
            return
        }
        const done = () => {
            if (stack.busy)
                return
            stack.busyChanged.disconnect(done)
            action()
        }
        stack.busyChanged.connect(done)
    }
    // The call-ended dialog, once the stack has settled (the room screen that asked for it
    // is gone by then); its premium button opens the premium sheet over the same page.
    // (By address: the widgets themselves use Nav.)
    function showCallEnded(content) {
        afterTransition(() => {
            const dialog = openDetached(Qt.createComponent("qrc:/Quavel/widgets/CallEndedDialog.qml"), { content: content })
            if (dialog)
                dialog.premiumChosen.connect(() => openDetached(Qt.createComponent("qrc:/Quavel/widgets/PremiumSheet.qml")))
        })
    }

    // The same on a dark red background, for failures.
    function showError(text, durationMs) {
        if (messageBar)
            messageBar.show(text, durationMs === undefined ? 4000 : durationMs, true)
    }
}
