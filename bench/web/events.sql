-- :events notification events, delivered already (so the server sends none of
-- them again), over the last days, as the event table would hold them.
INSERT INTO NOTIFICATION_EVENTS (ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME)
SELECT g, g % 7, 'email://ward' || (g % 20) || '@bench.test', '{"studyUid":"1.2.826.0.1.3680043.9.7.1.' || g || '"}', 1,
       LOCALTIMESTAMP - make_interval(secs => g * 7), LOCALTIMESTAMP - make_interval(secs => g * 7 - 1)
FROM generate_series(1, :events) AS g;
SELECT setval('NOTIFICATION_EVENTS_SEQUENCE', :events);
ANALYZE;
