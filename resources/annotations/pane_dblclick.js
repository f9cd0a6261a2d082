// Annotation pane: double-clicking a card asks the application to remove that selection, and a
// page button asks for the page of cards it names. Runs inside the right view's channel callback,
// once window.pyBridge exists.
(function () {
    // The totals, buttons included, are replaced whenever a card is added: the document keeps one
    // listener for them all.
    document.addEventListener('click', function (event) {
        var button = event.target && event.target.closest ? event.target.closest('button[data-page]') : null;
        if (button && window.pyBridge && window.pyBridge.showSelectionsPage) {
            window.pyBridge.showSelectionsPage(parseInt(button.getAttribute('data-page'), 10));
        }
    });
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
