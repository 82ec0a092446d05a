// Stands in for wppconnect-wa.js in tests: proves that the configured wa-js file is checked
// and injected before the page's scripts (the fake page reports this marker as WPP.version).
window.__waStub = 'stub-' + (typeof window.WPPConfig === 'object' && window.WPPConfig.disableGoogleAnalytics ? 'quiet' : 'loud');
