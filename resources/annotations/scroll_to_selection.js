// Annotation pane: scrolls the first card whose text is target to the middle of the view and
// outlines it in orange for two seconds. Called as (this function)(target, outlineMs).
(function (target, outlineMs) {
    var marks = document.querySelectorAll('mark');
    for (var i = 0; i < marks.length; i++) {
        var mark = marks[i];
        if (mark.textContent.trim() === target) {
            mark.scrollIntoView({ behavior: 'smooth', block: 'center' });
            mark.style.outline = '2px solid orange';
            setTimeout(function () { mark.style.outline = ''; }, outlineMs);
            return true;
        }
    }
    return false;
})
