// Annotation pane: adds one card to the pane already shown and puts in its new totals, leaving
// the page as a full drawing of the longer list would be (same markup, same line ends between
// cards). Runs in the bridge's world, called as (cardHtml, totalsHtml, index); answers how many
// cards the pane shows afterwards, or -1 when the page is not a finished pane with its bridge.
// The card is added only when the pane shows exactly index cards, the last of them numbered
// index - 1; index -1 only counts.
(function (cardHtml, totalsHtml, index) {
    var totals = document.querySelector('div.totals');
    if (document.readyState !== 'complete' || !totals || !window.pyBridge) {
        return -1;
    }
    var cards = document.querySelectorAll('div.ann');
    if (index < 1 || cards.length !== index ||
        cards[index - 1].getAttribute('data-idx') !== String(index - 1)) {
        return cards.length;
    }
    cards[index - 1].insertAdjacentHTML('afterend', '\n' + cardHtml);
    var card = cards[index - 1].nextElementSibling;
    // The cards drawn with the page were wired by the bridge when it arrived; this one came later.
    card.addEventListener('dblclick', function (event) {
        var idx = parseInt(event.currentTarget.getAttribute('data-idx'), 10);
        if (window.pyBridge && window.pyBridge.removeAnnotationByIndex) {
            window.pyBridge.removeAnnotationByIndex(idx);
        }
    });
    totals.outerHTML = totalsHtml;
    return index + 1;
})
