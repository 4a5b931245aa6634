// SPDX-License-Identifier: MIT
// An irc-framework client as an application sets it up, driven by the tests:
// connects, registers, prints every raw line and its events, and after the welcome
// the capabilities it ended with; then quits.
'use strict';
const IRC = require('irc-framework');

const options = {
    host: process.env.IRC_HOST || '127.0.0.1',
    port: Number(process.env.IRC_PORT),
    nick: process.env.IRC_NICK,
    username: 'kiwi',
    gecos: 'Kiwi User',
    auto_reconnect: false,
};
if (process.env.IRC_PASSWORD) options.password = process.env.IRC_PASSWORD;
if (process.env.IRC_ACCOUNT)
    options.account = { account: process.env.IRC_ACCOUNT, password: process.env.IRC_ACCOUNT_PASSWORD };

const client = new IRC.Client();
client.on('raw', (event) => console.log((event.from_server ? '< ' : '> ') + event.line));
client.on('sasl failed', (event) => console.log('event: sasl failed ' + (event.reason || '')));
client.on('loggedin', (event) => console.log('event: loggedin ' + event.account));
client.on('close', () => {
    console.log('event: close');
    process.exit(0);
});
// Linking by a typed CONN, as a user of a client that has no proxy support would.
client.on('notice', (event) => {
    if (process.env.IRC_CONN && event.message.includes('to connect')) client.raw(process.env.IRC_CONN);
});
client.on('registered', () => {
    console.log('event: registered');
    // Capabilities offered after the welcome are asked for then: let them settle.
    setTimeout(() => {
        console.log('caps: ' + client.network.cap.enabled.slice().sort().join(' '));
        client.quit('done');
        setTimeout(() => process.exit(0), 1000);
    }, 2000);
});
setTimeout(() => {
    console.log('event: timed out');
    process.exit(1);
}, Number(process.env.IRC_LIMIT_MS || 30000));
client.connect(options);
