// Bridge bootstrap, injected into every document and frame of the window's views once the
// document is ready. It opens a web channel and publishes the application's bridge object as
// window.pyBridge; the left view also installs its selection-capture handler here.
(function () {
    if (window.bridgeInitialized) {
        return;
    }
    window.bridgeInitialized = true;

    // A private copy of Qt's channel library, used only when the page refuses qrc: scripts.
    function bundledChannelLibrary() {
        /*__QWEBCHANNEL_LIB__*/
        return typeof QWebChannel === 'function' ? QWebChannel : undefined;
    }

    function openChannel(ChannelClass) {
        if (typeof ChannelClass !== 'function' || typeof qt === 'undefined' || !qt.webChannelTransport) {
            return;
        }
        new ChannelClass(qt.webChannelTransport, function (channel) {
            window.pyBridge = channel.objects.pyBridge;
            /*__SELECTION_CAPTURE__*/
        });
    }

    var script = document.createElement('script');
    script.src = 'qrc:///qtwebchannel/qwebchannel.js';
    script.onload = function () {
        openChannel(window.QWebChannel);
    };
    script.onerror = function () {
        openChannel(bundledChannelLibrary());
    };
    (document.head || document.documentElement).appendChild(script);
})();
