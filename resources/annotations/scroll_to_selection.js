// Annotation pane: scrolls the first card whose text is target to the middle of the view and
// outlines it in orange for two seconds. Called as (this function)(target, outlineMs); answers
// 1 when it found the card, 0 when this page of the pane does not show it, and -1 when the page
// is not the pane.
(function (target, outlineMs) {
    if (!document.querySelector('div.totals')) {
        return -1;
    }
    var marks = document.querySelectorAll('.ann mark');
    for (var i = 0; i < marks.length; i++) {
        var mark = marks[i];
        if (mark.textContent.trim() === target) {
            mark.scrollIntoView({ behavior: 'smooth', block: 'center' });
            mark.style.outline = '2px solid orange';
            setTimeout(function () { mark.style.outline = ''; }, outlineMs);
            return 1;
        }
    }
    return 0;
})
