// Annotation pane: adds one card to the page already shown and puts in its new totals, leaving
// the page as a full drawing of that page would be (same markup, same line ends between cards).
// Runs in the bridge's world, called as (cardHtml, totalsHtml, index, first): the card is
// selection index, and the page shown from now on starts at selection first. When first is
// index the card starts a page of its own and the cards shown go; otherwise the page must show
// exactly the cards first to index - 1. Answers the number after the last card shown afterwards
// (0 for none), or -1 when the page is not a finished pane with its bridge; index -1 only answers.
(function (cardHtml, totalsHtml, index, first) {
    var totals = document.querySelector('div.totals');
    if (document.readyState !== 'complete' || !totals || !window.pyBridge) {
        return -1;
    }
    var cards = document.querySelectorAll('div.ann');
    var last = cards.length ? cards[cards.length - 1] : null;
    var end = last ? parseInt(last.getAttribute('data-idx'), 10) + 1 : 0;
    if (index < 1 || end !== index) {
        return end;
    }
    if (first === index) {
        // Everything between the totals and the script is the old page's cards and their line ends.
        while (totals.nextSibling && totals.nextSibling.nodeName !== 'SCRIPT') {
            totals.parentNode.removeChild(totals.nextSibling);
        }
        totals.insertAdjacentHTML('afterend', '\n' + cardHtml + '\n\n');
    } else if (cards.length !== index - first || cards[0].getAttribute('data-idx') !== String(first)) {
        return end;
    } else {
        last.insertAdjacentHTML('afterend', '\n' + cardHtml);
    }
    var card = document.querySelector('div.ann[data-idx="' + index + '"]');
    // The cards drawn with the page were wired by the bridge when it arrived; this one came later.
    card.addEventListener('dblclick', function (event) {
        var idx = parseInt(event.currentTarget.getAttribute('data-idx'), 10);
        if (window.pyBridge && window.pyBridge.removeAnnotationByIndex) {
            window.pyBridge.removeAnnotationByIndex(idx);
        }
    });
    document.querySelector('div.totals').outerHTML = totalsHtml;
    return index + 1;
})
