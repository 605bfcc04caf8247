// The crontab operations land here.
