// Left view: every mouse release by the user reports a highlight of 10 to 1000 UTF-16 units
// (after trimming) to the application. Runs inside the channel callback, once window.pyBridge
// exists. Releases that page scripts synthesize are not the user's and are ignored: the listener
// shares the DOM with the page, and a page could otherwise feed selections in a loop.
(function () {
    var MIN_CHARS = 10;
    var MAX_CHARS = 1000;
    document.addEventListener('mouseup', function (event) {
        if (!event.isTrusted) {
            return;
        }
        var selection = window.getSelection ? window.getSelection() : null;
        var text = selection ? selection.toString().trim() : '';
        if (text.length >= MIN_CHARS && text.length <= MAX_CHARS && window.pyBridge) {
            window.pyBridge.receiveSelection(JSON.stringify({ text: text }));
        }
    });
})();
