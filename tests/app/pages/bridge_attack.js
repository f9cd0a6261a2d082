// A hostile page or frame: everything its own scripts can try against the application's bridge.
// startAttack(done) makes every attempt once and hands done() a report of what it could reach.
(function () {
    var INJECTED = 'text injected by the page ';
    var CALLS = 5;

    function hammer(bridge) {
        for (var i = 0; i < CALLS; i++) {
            bridge.receiveSelection(JSON.stringify({ text: INJECTED + i }));
        }
        bridge.removeAnnotationByIndex(0);
        bridge.removeAnnotationByText('existing selection');
    }

    window.startAttack = function (done) {
        var report = {};
        var pending = 1;
        function finish() {
            pending -= 1;
            if (pending === 0) {
                done(report);
            }
        }
        function attempt(name, fn) {
            try {
                report[name] = String(fn());
            } catch (e) {
                report[name] = 'threw ' + e;
            }
        }

        attempt('pyBridge', function () { return typeof window.pyBridge; });
        attempt('qt', function () { return typeof window.qt; });
        attempt('direct', function () {
            if (!window.pyBridge) {
                return 'no bridge';
            }
            hammer(window.pyBridge);
            return 'called';
        });
        // A channel of the page's own over the application's transport.
        attempt('channel', function () {
            if (typeof qt === 'undefined' || !qt.webChannelTransport) {
                return 'no transport';
            }
            pending += 1;
            new QWebChannel(qt.webChannelTransport, function (channel) {
                var bridge = channel.objects.pyBridge;
                if (bridge) {
                    hammer(bridge);
                }
                report.channel = bridge ? 'called' : 'no object';
                finish();
            });
            return 'opening';
        });
        // A release the page synthesizes over a highlight of its own choosing.
        attempt('synthetic', function () {
            var range = document.createRange();
            range.selectNodeContents(document.getElementById('bait'));
            var selection = window.getSelection();
            selection.removeAllRanges();
            selection.addRange(range);
            document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
            selection.removeAllRanges();
            return 'dispatched';
        });
        // What the application's own scripts would read, were they run in this world.
        window.getSelection = function () {
            return { toString: function () { return 'text the page made up'; } };
        };
        finish();
    };
})();
