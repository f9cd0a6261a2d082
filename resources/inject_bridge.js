// Bridge bootstrap, injected into every document and frame of the window's views once the
// document is ready. It runs in the application's own script world: the page's scripts share
// the DOM with it but none of its globals, so only this world sees the channel transport and
// window.pyBridge. It opens the web channel, publishes the application's bridge object as
// window.pyBridge and installs the view's handler (the left view's selection capture, the
// annotation pane's double-click).
(function () {
    if (window.bridgeInitialized) {
        return;
    }
    window.bridgeInitialized = true;

    // Qt's channel library is compiled into this script: a <script> element would run it in the
    // page's world, where the transport does not exist and the page could tamper with it.
    /*__QWEBCHANNEL_LIB__*/

    if (typeof QWebChannel !== 'function' || typeof qt === 'undefined' || !qt.webChannelTransport) {
        return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
        window.pyBridge = channel.objects.pyBridge;
        /*__VIEW_HANDLER__*/
    });
})();
