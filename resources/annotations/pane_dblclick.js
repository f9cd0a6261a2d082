// Annotation pane: double-clicking a card asks the application to remove that selection. Runs
// inside the right view's channel callback, once window.pyBridge exists.
(function () {
    function wire() {
        var cards = document.querySelectorAll('.ann');
        for (var i = 0; i < cards.length; i++) {
            cards[i].addEventListener('dblclick', function (event) {
                var idx = parseInt(event.currentTarget.getAttribute('data-idx'), 10);
                if (window.pyBridge && window.pyBridge.removeAnnotationByIndex) {
                    window.pyBridge.removeAnnotationByIndex(idx);
                }
            });
        }
    }
    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', wire);
    } else {
        wire();
    }
})();
